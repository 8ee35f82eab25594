#pragma once
// Reads newline-terminated lines from a file descriptor on a thread of its own, with a bound on
// the length of one line so a parent that never sends a newline cannot grow memory without end.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tal::base {

struct Line {
  // The line without its newline. For a line over the bound: its first maxLineBytes bytes.
  std::string_view text;
  // The line was longer than the bound; the rest of it, up to its newline, was discarded.
  bool tooLong = false;
};

class LineReader {
 public:
  using OnLine = std::function<void(const Line&)>;
  using OnEnd = std::function<void()>;

  LineReader(int fd, size_t maxLineBytes, OnLine onLine, OnEnd onEnd);
  ~LineReader();  // joins the thread; the fd must reach end of input or be closed by then
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Starts the reading thread under the given name (at most 15 characters on Linux).
  void start(const std::string& threadName);
  // Runs the reading loop on the calling thread until end of input.
  void runHere();
  void detach();

 private:
  int fd_;
  size_t max_;
  OnLine onLine_;
  OnEnd onEnd_;
  std::thread thread_;
};

}  // namespace tal::base

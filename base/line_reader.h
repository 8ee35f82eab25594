#pragma once
// Reads newline-terminated lines from a file descriptor on a thread of its own, with a bound on
// the length of one line so a parent that never sends a newline cannot grow memory without end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/executor.h"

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

// What became of a task handed over with handOverWatchingInput.
enum class HandOver {
  ran,          // the task has run
  inputClosed,  // the input hung up and the task had not run a grace later; it stays queued
};

// Runs `task` on `queue` and waits until it has run, as a reader hands each line to the queue that
// owns a program's state. A queue stuck in a write to a parent that stopped reading would hold the
// reader there for ever, deaf to that parent closing our input: so once the far end of `inputFd`
// hangs up (the writer of a pipe or socket closed; other files never hang up), the wait lasts at
// most `graceNanos` more. The task must own what it reads: it may run after this returns. The
// queue must run its tasks on a thread of its own.
HandOver handOverWatchingInput(SerialQueue& queue, std::function<void()> task, int inputFd, int64_t graceNanos);

}  // namespace tal::base

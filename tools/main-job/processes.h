#pragma once
// The main job's programs as separate processes, for the process-level test and the demo: the helper
// (its stdout frames read back as "E <json>" / "L <text>" lines) and the test box (its text lines). Every
// wait is bounded; whatever is still running is killed when its object goes.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pontiq/core/frame_reader.h"

namespace tal::mainjob {

class Child {
 public:
  // `env` adds or replaces NAME=VALUE entries of this process's environment; standard error goes to
  // `errPath` (appended). Nothing when the program cannot be started.
  static std::unique_ptr<Child> spawn(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, const std::string& errPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool write(const std::string& line);  // a newline is added
  void closeInput();
  // Reads what arrives within `ms` milliseconds and hands it to `sink`; false once the output ended.
  bool pump(int ms, const std::function<void(std::string_view)>& sink);
  // The exit status once the process ended within `ms`; it is killed when it did not.
  std::optional<int> waitExit(int ms);
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
};

// Lines of a child's output, with waits on them. `echo` sees each line as it arrives.
class LineSource {
 public:
  using Echo = std::function<void(const std::string&)>;
  explicit LineSource(std::unique_ptr<Child> child, Echo echo = {})
      : child_(std::move(child)), echo_(std::move(echo)) {}
  virtual ~LineSource() = default;

  Child& child() { return *child_; }
  // The first line after the cursor that holds `needle`, within `ms`; the cursor moves past it.
  std::optional<std::string> waitFor(const std::string& needle, int ms);
  // Lets lines come in for `ms` milliseconds (the cursor stays).
  void pumpFor(int ms);
  const std::vector<std::string>& lines() const { return lines_; }
  // Moves the cursor past every line read so far.
  void skipAll() { cursor_ = lines_.size(); }
  bool ended() const { return ended_; }

 protected:
  virtual void take(std::string_view bytes);
  void addLine(std::string line);
  bool pumpOnce(int ms);
  size_t cursor() const { return cursor_; }
  void advance() { ++cursor_; }

 private:
  std::unique_ptr<Child> child_;
  Echo echo_;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  bool ended_ = false;
};

// talvane-pontiq in live mode.
class HelperProcess : public LineSource {
 public:
  HelperProcess(std::unique_ptr<Child> child, Echo echo) : LineSource(std::move(child), std::move(echo)) {}
  // Its frames already printed as text lines (by tal-frames behind it).
  HelperProcess(std::unique_ptr<Child> child, Echo echo, bool asText)
      : LineSource(std::move(child), std::move(echo)), asText_(asText) {}
  bool command(const std::string& json) { return child().write(json); }
  bool frameError() const { return reader_.failed(); }

 protected:
  void take(std::string_view bytes) override;

 private:
  pontiq::core::FrameReader reader_{1 << 20};
  bool asText_ = false;
};

// tal-test-box on 127.0.0.1 over plain HTTP (the road of a typed address).
class BoxProcess : public LineSource {
 public:
  BoxProcess(std::unique_ptr<Child> child, Echo echo) : LineSource(std::move(child), std::move(echo)) {}
  // Reads the start lines; false when "ready" does not come in time.
  bool started(int ms);
  // The answer to one command (the per-second lines "box t=..." are not answers).
  std::optional<std::string> ask(const std::string& command, int ms);
  const std::string& address() const { return address_; }  // host:port
  const std::string& code() const { return code_; }

 private:
  std::string address_, code_;
};

// A directory of its own under /tmp, removed with what it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The JSON of a helper link command to a typed address with a code.
std::string linkCommand(const std::string& address, const std::string& code);

}  // namespace tal::mainjob

#pragma once
// A program started by a test over pipes: its standard input, output and error are ours to write
// and read; it starts with no signal blocked, as a shell would start it. One still running when the
// object goes is killed and reaped, so a test that fails half-way leaves nothing behind.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tal::base::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env{};  // NAME=value, added to this process's environment
    std::set<std::string> unset{};   // names of this process's environment left out
    bool noInput = false;            // standard input closed, as a careless parent might start it
    int fd3 = -1;                    // when given, becomes the child's descriptor 3
    // Signals it starts with ignored, as nohup starts a program (SIGHUP) or a script its asynchronous
    // commands (SIGINT): a shell sets them so and then runs the program in its place, under the same pid.
    std::vector<int> ignored{};
  };

  // A failed start fails the test; the object then holds no process.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, const Options& options);
  ChildProcess(const std::string& binary, const std::vector<std::string>& args)
      : ChildProcess(binary, args, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to its standard input; false when they cannot be written.
  bool send(std::string_view bytes);
  void closeInput();
  void signal(int sig);
  pid_t pid() const { return pid_; }

  // The read ends of its standard output and error (-1 once closed).
  int out() const { return out_; }
  int err() const { return err_; }
  void closeOutput();
  void closeError();

  // Waits for the process to end without reading its output; its exit status (128 + the signal
  // for one ended by a signal), or -1 when it is still running after `bound`.
  int waitExit(std::chrono::milliseconds bound);
  // Waits as long as it takes; the exit status as above.
  int reap();

  // All it wrote, and its exit status as reap() gives it (-1 when it was killed for outliving the
  // bound).
  struct Finished {
    int status = -1;
    std::string out, err;
  };
  // Reads its standard output and error until both close, then reaps it; one still writing after
  // `bound` is killed. `onErr` sees its standard error so far after each read of it.
  Finished readToEnd(std::chrono::milliseconds bound,
                     const std::function<void(const std::string& err)>& onErr = nullptr);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace tal::base::testing

#pragma once
// Shutdown signals the Linux way: block them in every thread before any thread starts, then read
// them on one thread through signalfd. (Blocking, not ignoring, is what makes them readable: the
// kernel keeps a blocked signal pending even when its action is to ignore it, so a signal that the
// process inherited as ignored must be left unblocked, or signalfd would read it all the same.)

#include <csignal>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

namespace tal::base {

// Whether the process ignores the signal (its action is SIG_IGN), as one started under nohup
// ignores SIGHUP and an asynchronous command of a script SIGINT.
bool ignoredSignal(int signal);

// Blocks the signals in the calling thread; threads started afterwards inherit the mask.
// Call at the top of main, before any thread exists. A signal the process ignores stays ignored,
// as every Unix program keeps a stop signal it inherited so: it is left unblocked (an instance
// already pending is discarded), so that no watcher ever reads it.
void blockSignals(std::initializer_list<int> signals);

// Ends the process as the signal's default action would, whatever its action and mask are, so that
// the parent sees it ended by that signal. From any thread.
[[noreturn]] void endBySignal(int signal);

// Reads blocked signals through signalfd. Either poll with wait(), or start() a thread that
// calls the handler for each signal until stop(). A signal the process ignores when the watcher is
// made is left out.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::initializer_list<int> signals);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Readable when a signal is pending; for a main loop that polls it beside other descriptors.
  int fd() const { return fd_; }
  // Waits up to timeoutMillis (-1: forever) for a signal; returns its number.
  std::optional<int> wait(int timeoutMillis);
  void start(std::function<void(int)> handler);
  void stop();

 private:
  int fd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace tal::base

#pragma once
// Shutdown signals the Linux way: block them in every thread before any thread starts, then read
// them on one thread through signalfd. (An ignored signal is discarded by the kernel and never
// reaches signalfd, so blocking, not ignoring, is what makes them readable.)

#include <csignal>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

namespace tal::base {

// Blocks the signals in the calling thread; threads started afterwards inherit the mask.
// Call at the top of main, before any thread exists.
void blockSignals(std::initializer_list<int> signals);

// Reads blocked signals through signalfd. Either poll with wait(), or start() a thread that
// calls the handler for each signal until stop().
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

#pragma once
// How the saver program ends when its host stops it (SIGTERM, SIGINT) and when its X server goes.
//
// A stop signal asks the main loop to stop every view and end the program. The main thread cannot
// do that while one of its X requests waits on a server that stopped answering (a frozen server
// never reads what it is sent), so the stop is bounded: once the server is found silent, or at the
// latest after `kStopBound`, the program ends from a thread of its own, saying why, with the status
// of a stop (0). A server that goes away ends the program at once, saying so: as a stop when one was
// asked for, else as a failure (1). A stop signal the program inherited as ignored stays ignored.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/display/display_server.h"

namespace tal::screensaver::app {

class HostStop {
 public:
  static constexpr std::chrono::seconds kStopBound{8};

  // Watches for the stop signals from now on, on a thread of its own; `quit` is called there once,
  // at the first one, and must only hand the stop to the main loop.
  explicit HostStop(std::function<void()> quit);
  // Stops watching; a bounded wait still under way ends with it.
  ~HostStop();
  HostStop(const HostStop&) = delete;
  HostStop& operator=(const HostStop&) = delete;

  // Once the X server is reached: `displays` tells whether it answers (it must outlive the watch),
  // and the loss of any connection to it ends the program, saying so (the toolkit's own handler
  // would end it without a word).
  void watchServer(const platform::display::DisplayServer& displays);
  // Whether a stop signal came. Any thread.
  static bool asked();
  // The main thread stopped every view: the program ends as it wants to, without a bound.
  void finished();

 private:
  static gboolean signalled(gpointer self);
  void stop();

  const std::function<void()> quit_;
  std::atomic<const platform::display::DisplayServer*> displays_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tal::screensaver::app

#include "screensaver/app/host_stop.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/signals.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver::app {

namespace {

std::atomic<bool> g_asked{false};

// How long each look at the server waits for its answer.
constexpr int kProbeMillis = 1000;

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  // Not exit(): its handlers (the toolkit's, the web engine's) would talk to the X server again.
  ::_exit(status);
}

int serverWent(Display*) {
  // Every connection breaks with the server, each on its own thread: the first one says it.
  static std::atomic<bool> said{false};
  if (said.exchange(true)) {
    for (;;) ::pause();
  }
  if (g_asked.load()) {
    SaverLog::notice("saver.host: state=stopped reason=display-lost");
    end(0);
  }
  SaverLog::error("saver.host: state=failed reason=display-lost");
  end(1);
}

}  // namespace

HostStop::HostStop(std::function<void()> quit)
    : quit_(std::move(quit)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // GLib reads the signals on its own worker thread and calls back on this context's thread: neither
  // waits on the main thread.
  for (const int signal : {SIGTERM, SIGINT}) {
    if (base::ignoredSignal(signal)) continue;
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(source, &HostStop::signalled, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

HostStop::~HostStop() {
  finished();
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void HostStop::watchServer(const platform::display::DisplayServer& displays) {
  displays_.store(&displays);
  XSetIOErrorHandler(&serverWent);
}

bool HostStop::asked() {
  return g_asked.load();
}

void HostStop::finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

gboolean HostStop::signalled(gpointer self) {
  static_cast<HostStop*>(self)->stop();
  return G_SOURCE_CONTINUE;
}

void HostStop::stop() {
  if (g_asked.exchange(true)) return;
  quit_();
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) return;
    lock.unlock();
    const auto* displays = displays_.load();
    const bool silent = displays != nullptr && displays->unresponsive(kProbeMillis);
    lock.lock();
    if (finished_) return;
    if (silent) {
      SaverLog::notice("saver.host: state=stopped reason=display-not-responding");
      end(0);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      SaverLog::notice("saver.host: state=stopped reason=stop-not-finished");
      end(0);
    }
  }
}

}  // namespace tal::screensaver::app

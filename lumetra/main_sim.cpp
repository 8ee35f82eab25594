// lumetra over the simulated desktop: the test build of the program. Every platform backend is a
// simulated one (displays, windows, grants, capture streams, cameras, keyboard, pointer, microphone);
// movies are still written by FFmpeg. Never installed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/main_queue.h"
#include "base/signals.h"
#include "base/standard_fds.h"
#include "lumetra/desktop.h"
#include "lumetra/dispatch.h"
#include "lumetra/sim_capture_kit.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/text/sim_text_recognizer.h"

namespace {

class FdIo final : public tal::lumetra::Io {
 public:
  void out(std::string_view text) override { writeAll(STDOUT_FILENO, text); }
  void err(std::string_view text) override { writeAll(STDERR_FILENO, text); }

 private:
  static void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  tal::base::openStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && (args[0] == "pointer" || args[0] == "capture")) tal::base::blockSignals({SIGINT, SIGTERM});

  tal::lumetra::SimCaptureKit sim(tal::base::MainQueue::main());
  platform::accessibility::SimAccessibility accessibility;
  accessibility.setTrusted(false);
  tal::lumetra::Desktop desktop{sim.windows,
                                sim.displays,
                                sim.content,
                                sim.permission,
                                accessibility,
                                tal::base::SystemClock::instance(),
                                static_cast<int32_t>(::getpid()),
                                sim.cameras.get(),
                                nullptr,
                                false,
                                &sim.kit()};
  platform::text::SimTextRecognizer recognizer;
  FdIo io;
  tal::lumetra::Services services{sim.workspace, recognizer, io, &desktop};
  return tal::lumetra::dispatch(args, services);
}

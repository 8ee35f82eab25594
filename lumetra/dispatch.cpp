#include "lumetra/dispatch.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/signals.h"
#include "base/standard_fds.h"
#include "base/unicode.h"
#include "lumetra/capture_command.h"
#include "lumetra/desktop.h"
#include "lumetra/focus_commands.h"
#include "lumetra/permission_commands.h"
#include "lumetra/pointer_command.h"
#include "lumetra/query_commands.h"
#include "lumetra/usage.h"

namespace tal::lumetra {

namespace {

using Entry = std::function<Outcome(Arguments, Services&)>;

// Subcommands whose engines are not part of this build yet answer with an error of their own.
Entry notYetAvailable(std::string word) {
  return [word = std::move(word)](Arguments, Services&) -> Outcome {
    return commandError(word + " is not available in this build");
  };
}

const std::map<std::string, Entry, std::less<>>& entries() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"targets", &TargetsCommand::run},
      {"capture",
       [](Arguments rest, Services& s) -> Outcome {
         CaptureKit* kit = s.desktop ? s.desktop->captureKit() : nullptr;
         if (!kit) return notYetAvailable("capture")(rest, s);
         return CaptureCommand::run(rest, s, *kit);
       }},
      {"pointer", [](Arguments rest, Services& s) { return PointerCommand::run(rest, s); }},
      {"permission", &PermissionCommand::runLive},
      {"pick", &PickCommand::run},
      {"mux", &MuxCommand::run},
      {"permissions", &PermissionsCommand::runLive},
      {"ax-occlusion-probe", &AXOcclusionProbeCommand::run},
      {"devices", &DevicesCommand::run},
      {"frontmost", &FrontmostCommand::run},
      {"activate", &ActivateCommand::run},
      {"ocr", &OcrCommand::run},
  };
  return table;
}

}  // namespace

int dispatch(Arguments args, Services& services, base::MainQueue& main) {
  if (args.empty()) {
    services.io.err(std::string(kUsage) + "\n");
    return 64;
  }
  const std::string& word = args[0];
  const Arguments rest = args.subspan(1);
  if (word == "-h" || word == "--help" || word == "help") {
    services.io.out(std::string(kUsage) + "\n");
    return 0;
  }
  const auto it = entries().find(word);
  if (it == entries().end()) {
    services.io.err("unknown command '" + word + "'\n\n" + std::string(kUsage) + "\n");
    return 64;
  }
  return runSubcommand([&] { return it->second(rest, services); }, services.io, main);
}

int runSubcommand(const std::function<Outcome()>& entry, Io& io, base::MainQueue& main) {
  // The subcommand runs on a thread of its own while this (the main) thread serves the main queue,
  // where main-thread work is posted and where the application host runs its loop; a subcommand
  // that waits for such work would otherwise wait for itself.
  std::optional<Outcome> ran;
  std::atomic<bool> done{false};
  std::thread command([&] {
    ran.emplace(entry());
    done = true;
    main.async([] {});  // wakes the main thread to see it
  });
  while (!done.load()) main.waitAndRun(-1);
  command.join();
  const Outcome& outcome = *ran;
  if (outcome) return 0;
  if (const auto* usage = std::get_if<UsageError>(&outcome.error())) {
    io.err(usage->message + "\n");
    return 64;
  }
  // An error may quote a file's or a window's name: its controls are shown escaped, on one line.
  io.err("lumetra: " + base::printable(std::get<CommandError>(outcome.error()).description) + "\n");
  return 1;
}

StandardIo::StandardIo(int outFd, int errFd, std::chrono::milliseconds grace)
    : out_{outFd}, err_{errFd}, grace_(grace), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StandardIo::~StandardIo() {
  if (stopFd_ >= 0) ::close(stopFd_);
}

void StandardIo::out(std::string_view text) { write(out_, text); }
void StandardIo::err(std::string_view text) { write(err_, text); }

void StandardIo::stopWaitingForReaders() {
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);  // wakes the writes that wait
}

void StandardIo::stopWaitingAtHangUp(int input) { input_.store(input); }

void StandardIo::write(Stream& stream, std::string_view text) {
  std::lock_guard lock(stream.mu);
  while (!text.empty()) {
    // Waits in poll, never in write: a write after POLLOUT of at most PIPE_BUF bytes does not block
    // on a pipe, so the wait can end when the process begins to end.
    const bool stopping = stopping_.load();
    const int input = input_.load();
    pollfd fds[3] = {{stream.fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}, {input, 0, 0}};
    const nfds_t count = stopping || stopFd_ < 0 ? 1 : input >= 0 ? 3 : 2;
    const int timeout = !stopping ? -1 : stream.stalled ? 0 : static_cast<int>(grace_.count());
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      stream.stalled = true;  // given up: the reader took nothing for the whole grace
      return;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::write(stream.fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (count == 3 && fds[2].revents != 0) stopWaitingForReaders();
  }
}

std::vector<std::string> prepareProcess(int argc, char** argv) {
  base::openStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit then fails the write (EFBIG), which takes the road of a full disk, instead of
  // ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && (args[0] == "pointer" || args[0] == "capture" || args[0] == "mux")) {
    base::blockSignals({SIGINT, SIGTERM, SIGHUP});
  }
  return args;
}

void die(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(64);
}

}  // namespace tal::lumetra

// lumetra: the recording command-line tool.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lumetra/dispatch.h"
#include "platform/text/tesseract_recognizer.h"
#include "platform/workspace/null_workspace.h"
#include "platform/workspace/x11_workspace.h"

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
      if (n <= 0) return;  // a failed write never changes the outcome
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe then fails the write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::unique_ptr<platform::workspace::Workspace> workspace = platform::workspace::X11Workspace::open();
  if (!workspace) workspace = std::make_unique<platform::workspace::NullWorkspace>();
  platform::text::TesseractRecognizer recognizer;
  FdIo io;
  tal::lumetra::Services services{*workspace, recognizer, io};
  const int status = tal::lumetra::dispatch(args, services);
  workspace.reset();
  return status;
}

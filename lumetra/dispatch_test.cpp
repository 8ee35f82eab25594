#include "lumetra/dispatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "lumetra/usage.h"
#include "platform/text/sim_text_recognizer.h"
#include "platform/workspace/sim_workspace.h"

namespace tal::lumetra {
namespace {

struct CapturingIo final : Io {
  std::string stdout_, stderr_;
  void out(std::string_view t) override { stdout_ += t; }
  void err(std::string_view t) override { stderr_ += t; }
};

struct Ran {
  int status;
  std::string out, err;
};

class DispatchTest : public ::testing::Test {
 protected:
  Ran run(std::vector<std::string> args) {
    CapturingIo io;
    Services services{workspace, recognizer, io};
    const int status = dispatch(args, services);
    return {status, io.stdout_, io.stderr_};
  }
  platform::workspace::SimWorkspace workspace;
  platform::text::SimTextRecognizer recognizer;
};

TEST_F(DispatchTest, UsageTextIsExact) {
  std::ifstream in(TAL_TEST_SOURCE_DIR "/testdata/usage.txt", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(std::string(kUsage), want.str());
}

TEST_F(DispatchTest, WordsHelpAndUnknownCommands) {
  const std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    Ran want;
  };
  const Case cases[] = {
      {{}, {64, "", usage + "\n"}},
      {{"help"}, {0, usage + "\n", ""}},
      {{"-h", "whatever", "--follows"}, {0, usage + "\n", ""}},
      {{"--help"}, {0, usage + "\n", ""}},
      {{"Capture"}, {64, "", "unknown command 'Capture'\n\n" + usage + "\n"}},
      {{"capture"}, {1, "", "lumetra: capture is not available in this build\n"}},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, c.want.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.want.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.want.err) << testing::PrintToString(c.args);
  }
}

// A subcommand runs on a thread of its own while the dispatching thread serves the main queue, so
// one that waits for main-thread work finishes; its outcome still decides the status and message.
TEST(RunSubcommand, ServesTheMainQueueWhileTheSubcommandRuns) {
  base::MainQueue main("main");
  struct Case {
    const char* name;
    Outcome outcome;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"success", {}, 0, ""},
      {"usage error", usageError("capture: --seconds needs a value"), 64, "capture: --seconds needs a value\n"},
      {"error", commandError("the take could not be written"), 1, "lumetra: the take could not be written\n"},
      {"error quoting a name", commandError("missing t/\x1b]0;x\x07\r\nvideo\xff.mov"), 1,
       "lumetra: missing t/\\x1b]0;x\\x07\\r\\nvideo\ufffd.mov\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingIo io;
    std::thread::id ranOn, servedOn;
    const int status = runSubcommand(
        [&]() -> Outcome {
          ranOn = std::this_thread::get_id();
          main.sync([&] { servedOn = std::this_thread::get_id(); });
          return c.outcome;
        },
        io, main);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(io.stderr_, c.err);
    EXPECT_EQ(io.stdout_, "");
    EXPECT_EQ(servedOn, std::this_thread::get_id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
}

// Standard output on a one-page pipe. Until the process begins to end a write waits for its reader
// however long; then a reader that took nothing for the grace is given up, and later texts are not
// waited for, while a reader that keeps reading still gets every byte.
TEST(StandardIoTest, WaitsForReadersUntilTheProcessEnds) {
  using namespace std::chrono_literals;
  for (const bool reading : {false, true}) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);  // the test's own reads never wait
    StandardIo io(pipeFds[1], pipeFds[1], 300ms);
    const std::string text(20'000, 'x');
    std::promise<void> wrote;
    std::thread writer([&] {
      io.out(text);
      io.out("after");
      wrote.set_value();
    });
    auto done = wrote.get_future();
    EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout) << "gave up before the process ended";
    io.stopWaitingForReaders();
    std::string got;
    if (reading) {
      // A page every 100 ms: slower than the writer, never as slow as the grace.
      while (done.wait_for(100ms) == std::future_status::timeout) {
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
      }
    }
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting for a reader that took nothing";
    // Whatever is still written is read to the end, so that the writer always returns.
    char buffer[4096];
    while (done.wait_for(1ms) == std::future_status::timeout) {
      if (const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer); n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      }
    }
    writer.join();
    ::close(pipeFds[1]);
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (reading) {
      EXPECT_EQ(got, text + "after");
    } else {
      EXPECT_LT(got.size(), text.size());  // what fitted before the reader stopped, and no more
    }
  }
}

TEST_F(DispatchTest, Frontmost) {
  workspace.applications = {{42, "com.example.editor", "Editor", false}, {7, std::nullopt, "Bare", false}};
  EXPECT_EQ(run({"frontmost"}).out, "{\"pid\":null}\n");
  workspace.frontmostPid = 42;
  for (auto args :
       {std::vector<std::string>{"frontmost"}, {"frontmost", "--json"}, {"frontmost", "--json", "--json"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"bundle_id\":\"com.example.editor\",\"name\":\"Editor\",\"pid\":42}\n");
  }
  workspace.frontmostPid = 7;
  EXPECT_EQ(run({"frontmost"}).out, "{\"name\":\"Bare\",\"pid\":7}\n");
  const Ran bad = run({"frontmost", "--jsn"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "frontmost: unknown argument '--jsn'\n");
}

TEST_F(DispatchTest, Activate) {
  const std::string usage = "usage: lumetra activate --pid <pid> [--from-pid <pid>]\n";
  using Req = platform::workspace::SimWorkspace::Request;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool acceptsFrom, accepts;
    Ran want;
    std::vector<Req> requests;
  };
  const Case cases[] = {
      {"plain", {"activate", "--pid", "42"}, true, true, {0, "{\"activated\":true}\n", ""}, {{42, std::nullopt}}},
      {"plus sign",
       {"activate", "--pid", "+42", "--json"},
       true,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, std::nullopt}}},
      {"on behalf",
       {"activate", "--pid", "42", "--from-pid", "7"},
       true,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, 7}}},
      {"on behalf refused falls back",
       {"activate", "--pid", "42", "--from-pid", "7"},
       false,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, 7}, {42, std::nullopt}}},
      {"unknown source falls back",
       {"activate", "--pid", "42", "--from-pid", "999"},
       true,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, std::nullopt}}},
      {"--from-pid last means no source",
       {"activate", "--pid", "42", "--from-pid"},
       true,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, std::nullopt}}},
      {"declined",
       {"activate", "--pid", "42", "--from-pid", "7"},
       false,
       false,
       {0, "{\"activated\":false,\"reason\":\"declined\"}\n", ""},
       {{42, 7}, {42, std::nullopt}}},
      {"no such app",
       {"activate", "--pid", "1234"},
       true,
       true,
       {0, "{\"activated\":false,\"reason\":\"no-such-app\"}\n", ""},
       {}},
      {"terminated",
       {"activate", "--pid", "9"},
       true,
       true,
       {0, "{\"activated\":false,\"reason\":\"no-such-app\"}\n", ""},
       {}},
      {"zero", {"activate", "--pid", "0"}, true, true, {64, "", usage}, {}},
      {"negative", {"activate", "--pid", "-3"}, true, true, {64, "", usage}, {}},
      {"word", {"activate", "--pid", "abc"}, true, true, {64, "", usage}, {}},
      {"overflow", {"activate", "--pid", "2147483648"}, true, true, {64, "", usage}, {}},
      {"--pid last", {"activate", "--pid"}, true, true, {64, "", usage}, {}},
      {"empty", {"activate"}, true, true, {64, "", usage}, {}},
      {"later pid replaces",
       {"activate", "--pid", "1234", "--pid", "42"},
       true,
       true,
       {0, "{\"activated\":true}\n", ""},
       {{42, std::nullopt}}},
      {"later unreadable clears", {"activate", "--pid", "42", "--pid", "x"}, true, true, {64, "", usage}, {}},
      {"unknown argument",
       {"activate", "--pid", "42", "--now"},
       true,
       true,
       {64, "", "activate: unknown argument '--now'\n"},
       {}},
  };
  for (const auto& c : cases) {
    workspace = {};
    workspace.applications = {{42, "com.example.editor", "Editor", false},
                              {7, "com.example.app", "App", false},
                              {9, "com.example.gone", "Gone", true}};
    workspace.acceptsActivationFromApplication = c.acceptsFrom;
    workspace.acceptsActivation = c.accepts;
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, c.want.status) << c.name;
    EXPECT_EQ(r.out, c.want.out) << c.name;
    EXPECT_EQ(r.err, c.want.err) << c.name;
    EXPECT_EQ(workspace.requests, c.requests) << c.name;
  }
}

TEST_F(DispatchTest, Ocr) {
  const std::string usage = "usage: lumetra ocr --file <image> --json\n";
  const std::string image = TAL_TEST_SOURCE_DIR "/testdata/usage.txt";  // any file: the recogniser is scripted
  recognizer.lines = {{"b/c", {0.1, 0.1, 0.5, 0.1}}, {"top", {0.1, 0.8, 0.5, 0.1}}};
  struct Case {
    std::vector<std::string> args;
    Ran want;
  };
  const Case cases[] = {
      {{"ocr", "--file", image, "--json"}, {0, "{\"text\":\"top\\nb\\/c\"}\n", ""}},
      {{"ocr", "--file", image}, {0, "{\"text\":\"top\\nb\\/c\"}\n", ""}},
      {{"ocr", "--json"}, {64, "", usage}},
      {{"ocr"}, {64, "", usage}},
      {{"ocr", "--file"}, {64, "", usage}},
      {{"ocr", "--file", image, "--lang"}, {64, "", "ocr: unknown argument '--lang'\n"}},
      {{"ocr", "--file", "/no/such/image.png"}, {1, "", "lumetra: not a readable image\n"}},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, c.want.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.want.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.want.err) << testing::PrintToString(c.args);
  }
  recognizer.lines.clear();
  EXPECT_EQ(run({"ocr", "--file", image}).out, "{\"text\":\"\"}\n");
}

}  // namespace
}  // namespace tal::lumetra

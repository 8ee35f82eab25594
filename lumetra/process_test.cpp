// Runs the built program as the desktop application would, over pipes, and compares bytes.
#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wchar.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/testing/child_process.h"
#include "base/unicode.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace tal::lumetra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs lumetra with `args`; DISPLAY is replaced by `display` (removed when empty). Bounded.
// `onErr` sees the process and its standard error so far after each read of it.
Result runLumetra(const std::vector<std::string>& args, const std::string& display = "",
                  const std::function<void(pid_t, const std::string&)>& onErr = nullptr,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> env;
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  base::testing::ChildProcess child(TAL_LUMETRA, args, {.env = env, .unset = {"DISPLAY"}});
  child.closeInput();
  const pid_t pid = child.pid();

  base::testing::ChildProcess::Finished r = child.readToEnd(limit, [&](const std::string& err) {
    if (onErr) onErr(pid, err);
  });
  return {r.status < 128 ? r.status : -1, std::move(r.out), std::move(r.err)};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the process reads its signals through a signalfd. lumetra pointer opens one once its
// recording runs (a signal that came before waits for it). Nothing it prints or writes marks that
// moment: its layers exist before it.
bool readsSignals(pid_t pid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    if (fs::read_symlink(it->path(), gone) == "anon_inode:[signalfd]") return true;
  }
  return false;
}

// Whether a layer of that kind under `take` has recorded a row.
bool layerHasRows(const fs::path& take, const std::string& kind) {
  std::error_code ec;
  for (fs::directory_iterator it(take / "layers", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kind + ".") &&
        readFile(it->path() / (kind + ".jsonl")).find('\n') != std::string::npos) {
      return true;
    }
  }
  return false;
}

class LumetraProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumetra_process_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LumetraProcess, UsageAndExitStatuses) {
  const std::string usage = readFile(TAL_TEST_SOURCE_DIR "/testdata/usage.txt") + "\n";
  Result r = runLumetra({});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, usage);
  EXPECT_EQ(r.out, "");
  r = runLumetra({"--help", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage);
  r = runLumetra({"Capture"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "unknown command 'Capture'\n\n" + usage);
  r = runLumetra({"frontmost", "--verbose"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "frontmost: unknown argument '--verbose'\n");
}

// An X display that takes the connection and never answers, as an unreachable one does: the
// subcommands that need no desktop must not wait for it. A run that did is killed at the bound.
TEST_F(LumetraProcess, SubcommandsThatNeedNoDesktopNeverWaitForTheDisplay) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  if (port < 6000) {
    ::close(silent);
    GTEST_SKIP() << "the kernel gave port " << port << ", below the X display range";
  }
  const std::string display = "127.0.0.1:" + std::to_string(port - 6000);
  const std::string usage = readFile(TAL_TEST_SOURCE_DIR "/testdata/usage.txt") + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"help"}, 0, usage, ""},
      {{"frontmost", "--verbose"}, 64, "", "frontmost: unknown argument '--verbose'\n"},
      {{"ocr", "--file"}, 64, "", "usage: lumetra ocr --file <image> --json\n"},
      {{"ocr", "--file", (dir_ / "missing.png").string()}, 1, "", "lumetra: not a readable image\n"},
  };
  for (const auto& c : cases) {
    const Result r = runLumetra(c.args, display, nullptr, std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
  ::close(silent);
}

TEST_F(LumetraProcess, OcrReadsARenderedImageInReadingOrder) {
  const fs::path png = dir_ / "two-lines.png";
  // Two lines at different heights, the lower one drawn first and further left.
  const std::string script =
      "import sys\n"
      "from PIL import Image, ImageDraw, ImageFont\n"
      "font = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', 56)\n"
      "img = Image.new('RGB', (1400, 420), 'white')\n"
      "d = ImageDraw.Draw(img)\n"
      "d.text((40, 260), 'second line below', fill='black', font=font)\n"
      "d.text((300, 60), 'Hello Lumetra', fill='black', font=font)\n"
      "img.save(sys.argv[1])\n";
  const fs::path py = dir_ / "render.py";
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' '" + png.string() + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3-pil is not installed";

  Result r = runLumetra({"ocr", "--file", png.string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"text\":\"Hello Lumetra\\nsecond line below\"}\n");

  // Not image data, and an image cut short.
  const fs::path text = dir_ / "notes.txt";
  std::ofstream(text) << "just text\n";
  const fs::path cut = dir_ / "cut.png";
  const std::string bytes = readFile(png);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  for (const auto& bad : {text, cut, dir_ / "missing.png", dir_}) {
    r = runLumetra({"ocr", "--file", bad.string()});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "lumetra: not a readable image\n") << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST_F(LumetraProcess, FrontmostAndActivateOnAnXDesktop) {
  // With no desktop at all, nothing is frontmost and nothing can be activated.
  Result r = runLumetra({"frontmost", "--json"});
  EXPECT_EQ(r.out, "{\"pid\":null}\n");
  r = runLumetra({"activate", "--pid", "1"});
  EXPECT_EQ(r.out, "{\"activated\":false,\"reason\":\"no-such-app\"}\n");

  auto session = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true);
  if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here";
  auto lineOf = [](const char* app, pid_t pid) {
    return "{\"bundle_id\":\"" + std::string(app) + "\",\"name\":\"x11_test_client\",\"pid\":" + std::to_string(pid) +
           "}\n";
  };
  std::string lastSeen;
  auto waitFor = [&](const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      lastSeen = runLumetra({"frontmost"}, session->display()).out;
      if (lastSeen == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // Focus on map is the window manager's choice and races its start-up: activate explicitly.
  const pid_t alpha = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  const pid_t beta = session->spawn(TAL_X11_TEST_CLIENT, {"BetaApp"});
  ASSERT_TRUE(session->waitForManagedClient(alpha))
      << "alive=" << (::kill(alpha, 0) == 0) << " " << session->debugState();
  ASSERT_TRUE(session->waitForManagedClient(beta));
  const std::string alphaLine = lineOf("AlphaApp", alpha);
  r = runLumetra({"activate", "--pid", std::to_string(beta)}, session->display());
  EXPECT_EQ(r.out, "{\"activated\":true}\n");
  ASSERT_TRUE(waitFor(lineOf("BetaApp", beta))) << "frontmost: " << lastSeen << session->debugState();
  r = runLumetra({"activate", "--pid", std::to_string(alpha), "--from-pid", std::to_string(beta)}, session->display());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"activated\":true}\n");
  EXPECT_TRUE(waitFor(alphaLine)) << "frontmost: " << lastSeen << session->debugState();
  r = runLumetra({"activate", "--pid", "2147483000"}, session->display());
  EXPECT_EQ(r.out, "{\"activated\":false,\"reason\":\"no-such-app\"}\n");
}

// targets lists the test client's window; pointer records it until SIGINT, SIGTERM or SIGHUP (a
// closed terminal) and still writes both files.
TEST_F(LumetraProcess, TargetsAndPointerOnAnXDesktop) {
  auto session = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true);
  if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here";
  const pid_t client = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  ASSERT_TRUE(session->waitForManagedClient(client)) << session->debugState();

  Result r = runLumetra({"targets", "--json"}, session->display());
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<uint32_t> window;
  for (const auto& w : nlohmann::json::parse(r.out)) {
    if (w["pid"] == client) window = w["id"].get<uint32_t>();
  }
  ASSERT_TRUE(window) << r.out;
  r = runLumetra({"targets"}, session->display());
  EXPECT_TRUE(r.out.starts_with("backend: screenCaptureKit (")) << r.out;
  EXPECT_NE(r.out.find("\n" + std::to_string(*window) + " "), std::string::npos) << r.out;

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(sig);
    const fs::path out = dir_ / ("pointer-take-" + name);
    bool signalled = false;
    r = runLumetra({"pointer", "--window", std::to_string(*window), "--out", out.string(), "--seconds", "60"},
                   session->display(), [&](pid_t pid, const std::string& err) {
                     if (signalled || err.find("s\n") == std::string::npos) return;
                     // Mid-recording.
                     ASSERT_TRUE(platform::workspace::testing::eventually([&] { return readsSignals(pid); }, 60));
                     ::kill(pid, sig);
                     signalled = true;
                   });
    EXPECT_TRUE(signalled) << name;
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("pointer: window " + std::to_string(*window) + " pid " + std::to_string(client)))
        << name << "\n" << r.err;
    EXPECT_NE(r.err.find("pointer: wrote "), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(r.err.find("pointer: stopping: "), std::string::npos) << name << "\n" << r.err;
    EXPECT_EQ(r.out, readFile(out / "pointer-stats.json")) << name;
    const auto manifest = nlohmann::json::parse(readFile(out / "take.json"));
    EXPECT_TRUE(manifest["take_id"].get<std::string>().starts_with("take_")) << name;
    EXPECT_FALSE(manifest.contains("video")) << name;
    EXPECT_EQ(manifest["target"]["window_id"], *window) << name;
  }

  // A window that is not there: refused before anything is made.
  r = runLumetra({"pointer", "--window", "4000000000", "--out", (dir_ / "none").string()}, session->display());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "lumetra: Error Domain=lumetra Code=64 \"pointer: window 4000000000 not found "
            "(CGWindowListCopyWindowInfo)\"\n");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// A pointer recording started with the test's own hands on its signals: `ignored` it inherits
// ignored; `atSpawn` runs as soon as it exists, `onErr` with its standard error so far. Its exit
// status as the shell reports it (128 + the signal that ended it).
Result runPointer(const std::vector<std::string>& args, const std::string& display, const std::vector<int>& ignored,
                  const std::function<void(pid_t)>& atSpawn,
                  const std::function<void(pid_t, const std::string&)>& onErr) {
  std::vector<std::string> all{"pointer"};
  all.insert(all.end(), args.begin(), args.end());
  base::testing::ChildProcess child(TAL_LUMETRA, all,
                                    {.env = {"DISPLAY=" + display}, .unset = {"DISPLAY"}, .ignored = ignored});
  child.closeInput();
  const pid_t pid = child.pid();
  if (atSpawn) atSpawn(pid);
  auto r = child.readToEnd(std::chrono::seconds(120), [&](const std::string& err) {
    if (onErr) onErr(pid, err);
  });
  return {r.status, std::move(r.out), std::move(r.err)};
}

// SIGTERM and SIGHUP stop a pointer recording from the moment it has made anything: sent at its start
// line (its directory made, its layers about to be), or as soon as the process exists, each run leaves
// either a finished take or nothing at all, never layers without take.json. Started under nohup,
// SIGHUP stays ignored, there and mid-recording, and the recording runs its time.
TEST_F(LumetraProcess, PointerStopSignalsFromItsFirstLine) {
  std::string why;
  auto session = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true, &why);
  if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here: " << why;
  const pid_t client = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  ASSERT_TRUE(session->waitForManagedClient(client)) << session->debugState();
  const std::string window = std::to_string(session->clientWindow(client));
  ASSERT_NE(window, "0");

  int finished = 0;
  for (int round = 0; round < 3; ++round) {
    for (const int sig : {SIGTERM, SIGHUP}) {
      for (const bool atSpawn : {false, true}) {
        const std::string name =
            std::string(sigabbrev_np(sig)) + (atSpawn ? " at spawn " : " at start line ") + std::to_string(round);
        const fs::path out = dir_ / ("early-" + std::to_string(finished++));
        bool sent = false;
        const Result r = runPointer(
            {"--window", window, "--out", out.string(), "--seconds", "60"}, session->display(), {},
            [&](pid_t pid) {
              if (!atSpawn) return;
              ::kill(pid, sig);
              sent = true;
            },
            [&](pid_t pid, const std::string& err) {
              if (sent || err.find("s\n") == std::string::npos) return;
              ::kill(pid, sig);
              sent = true;
            });
        ASSERT_TRUE(sent) << name << "\n" << r.err;
        if (r.status == 0) {
          EXPECT_TRUE(fs::exists(out / "take.json")) << name << "\n" << r.err;
          EXPECT_TRUE(fs::exists(out / "pointer-stats.json")) << name << "\n" << r.err;
          EXPECT_NE(r.err.find("pointer: wrote "), std::string::npos) << name << "\n" << r.err;
        } else {
          EXPECT_EQ(r.status, 128 + sig) << name << "\n" << r.err;
          EXPECT_TRUE(atSpawn) << name << ": ended by the signal after its start line\n" << r.err;
          EXPECT_FALSE(fs::exists(out)) << name << ": left " << out;
        }
      }
    }
  }

  // Under nohup: SIGHUP at the start line and again once the recording reads its signals.
  const fs::path out = dir_ / "nohup";
  int sent = 0;
  Clock::time_point first;
  const Result r =
      runPointer({"--window", window, "--out", out.string(), "--seconds", "3"}, session->display(), {SIGHUP}, nullptr,
                 [&](pid_t pid, const std::string& err) {
                   if (sent > 0 || err.find("s\n") == std::string::npos) return;
                   ::kill(pid, SIGHUP);
                   first = Clock::now();
                   ASSERT_TRUE(platform::workspace::testing::eventually([&] { return readsSignals(pid); }, 60));
                   ::kill(pid, SIGHUP);
                   sent = 2;
                 });
  EXPECT_EQ(sent, 2) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(Clock::now() - first, std::chrono::seconds(3)) << "the recording did not run its time\n" << r.err;
  EXPECT_TRUE(fs::exists(out / "take.json")) << r.err;
}

// Bytes of a text that would act on a terminal: controls other than the line feed, and DEL.
size_t rawControls(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\n') || b == 0x7f;
  }));
}

// The columns a terminal gives the text, by the C library's own table (wcswidth in the C.UTF-8
// locale); -1 for text it cannot measure.
int libcColumns(const std::string& s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return -1;
  const locale_t previous = ::uselocale(utf8);
  std::wstring wide(s.size() + 1, L'\0');
  const size_t n = std::mbstowcs(wide.data(), s.c_str(), wide.size());
  const int columns = n == static_cast<size_t>(-1) ? -1 : ::wcswidth(wide.c_str(), n);
  ::uselocale(previous);
  return columns;
}

// Text padded to a column, the way a terminal lines columns up.
std::string padColumns(const std::string& s, int width) {
  const int n = libcColumns(s);
  return s + std::string(static_cast<size_t>(n < width ? width - n : 1), ' ');
}

// Any X client names its own window, and any executable's file name names its process: titles and
// names with terminal sequences, line breaks or bytes that are not UTF-8 are printed escaped, each
// window on one row with its columns in place, and so are the capture's and the pointer's lines.
// Wide letters and emoji take two columns of a terminal, and the columns after them stay in place.
TEST_F(LumetraProcess, TextFromOtherProgramsIsPrintedEscaped) {
  std::string why;
  auto session = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true, &why);
  if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here: " << why;
  // The kernel names a process after the file it runs (its first 15 bytes).
  const fs::path odd = dir_ / "\xff\x1b[2J\r\x1b]0;x\x07";
  fs::copy_file(TAL_X11_TEST_CLIENT, odd);
  struct Case {
    pid_t pid;
    std::string title;
    std::string appColumn, titleColumn;  // as printed, before the padding
  };
  // Five CJK ideographs fill the 15 bytes the kernel keeps of a name.
  const fs::path wideName = dir_ / "\u4e94\u4e2a\u6c49\u5b57\u540d";
  fs::copy_file(TAL_X11_TEST_CLIENT, wideName);
  const std::string cjk15 =
      "\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u767e\u5343\u4e07\u5104\u5146";
  std::string emoji10;
  for (char32_t c = U'\U0001F600'; c < U'\U0001F60A'; ++c) base::appendUTF8(emoji10, c);
  const std::string colours = "\x1b[31mRED \x1b[0m \x1b]0;pwned\x07 \x1b[2J";
  const Case cases[] = {
      {session->spawn(TAL_X11_TEST_CLIENT, {"Colours", "--title", colours}), colours, "x11_test_client",
       "\\x1b[31mRED \\x1b[0m \\x1b]0;pwned\\x07 "},
      {session->spawn(TAL_X11_TEST_CLIENT, {"Lines", "--title", "first\r\nsecond\nthird"}), "first\r\nsecond\nthird",
       "x11_test_client", "first\\r\\nsecond\\nthird"},
      {session->spawn(odd.string(), {"Odd", "--title", "odd"}), "odd", "\ufffd\\x1b[2J\\r\\x1b]0;x\\x07", "odd"},
      {session->spawn(TAL_X11_TEST_CLIENT, {"Wide", "--title", cjk15}), cjk15, "x11_test_client", cjk15},
      {session->spawn(TAL_X11_TEST_CLIENT, {"Emoji", "--title", emoji10}), emoji10, "x11_test_client", emoji10},
      {session->spawn(wideName.string(), {"WideApp", "--title", "wide app"}), "wide app",
       "\u4e94\u4e2a\u6c49\u5b57\u540d", "wide app"},
  };
  for (const auto& c : cases) ASSERT_TRUE(session->waitForManagedClient(c.pid)) << session->debugState();

  // The JSON form carries the titles as they are.
  Result r = runLumetra({"targets", "--json"}, session->display());
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<pid_t, std::string> ids;
  for (const auto& w : nlohmann::json::parse(r.out)) {
    for (const auto& c : cases) {
      if (w["pid"] != c.pid) continue;
      ids[c.pid] = std::to_string(w["id"].get<uint32_t>());
      EXPECT_EQ(w["title"], c.title);
    }
  }
  ASSERT_EQ(ids.size(), std::size(cases)) << r.out;

  r = runLumetra({"targets"}, session->display());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rawControls(r.out), 0u) << r.out;
  EXPECT_TRUE(base::isValidUTF8(r.out)) << r.out;
  // Every row of the windows section, ours and the others, ends in its points, scale and display
  // columns at the same terminal column; the summary counts the rows.
  std::vector<std::string> rows;
  {
    std::istringstream in(r.out.substr(r.out.find("--- windows (front to back) ---\n")));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);  // the header
    while (std::getline(in, line)) rows.push_back(line);
  }
  ASSERT_FALSE(rows.empty()) << r.out;
  EXPECT_EQ(rows.back(), std::to_string(rows.size() - 1) + " window(s), 1 display(s)") << r.out;
  rows.pop_back();
  for (const auto& row : rows) {
    size_t at = 0;
    while (at < row.size() && libcColumns(row.substr(0, at)) != 84)
      at += base::splitCharacters(row.substr(at))[0].size();
    ASSERT_LT(at, row.size()) << row;
    EXPECT_TRUE(std::regex_match(row.substr(at), std::regex("[0-9]+x[0-9]+ +[0-9]\\.[0-9] +[0-9]+"))) << row;
  }
  for (const auto& c : cases) {
    const std::string start = padColumns(ids[c.pid], 10) + padColumns(std::to_string(c.pid), 8) +
                              padColumns(c.appColumn, 24) + padColumns(c.titleColumn, 42);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(start); }),
              1)
        << start << "\n"
        << r.out;
  }

  // A take of the window whose title colours and clears, into a directory that retitles.
  const fs::path take = dir_ / "take\x1b]0;pwned\x07";
  r = runLumetra({"capture", "--window", ids[cases[0].pid], "--no-pointer", "--seconds", "0.5", "--out", take.string()},
                 session->display());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rawControls(r.out + r.err), 0u) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"\\x1b[31mRED \\x1b[0m \\x1b]0;pwned\\x07 \\x1b[2J\" "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nmanifest: " + dir_.string() + "/take\\x1b]0;pwned\\x07/take.json\n"), std::string::npos)
      << r.out;

  // The pointer's status lines name the application and the directory.
  const fs::path pointerTake = dir_ / "pointer\r\x1b[2J";
  r = runLumetra({"pointer", "--window", ids[cases[2].pid], "--seconds", "0.5", "--out", pointerTake.string()},
                 session->display());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rawControls(r.err), 0u) << r.err;
  EXPECT_TRUE(r.err.starts_with("pointer: window " + ids[cases[2].pid] + " pid " + std::to_string(cases[2].pid) + " " +
                                cases[2].appColumn + " "))
      << r.err;
  EXPECT_NE(r.err.find("\npointer: wrote " + dir_.string() + "/pointer\\r\\x1b[2J/take.json + "), std::string::npos)
      << r.err;
}

// The X server goes away during a pointer recording, or stops answering (SIGSTOP) and SIGTERM asks for
// the stop: the recording ends there and says why, as capture does, its layers are finished,
// take.json and pointer-stats.json are written, and the run ends as one whose time ran out.
TEST_F(LumetraProcess, PointerKeepsItsRecordingWhenTheXServerGoes) {
  struct Case {
    const char* name;
    bool frozen;  // stopped and signalled, rather than killed
    const char* line;
  };
  const Case cases[] = {
      {"killed", false, "pointer: stopping: target lost: display-disconnected\n"},
      {"frozen", true, "pointer: stopping: target lost: display-not-responding\n"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto session = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true, &why);
    if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here: " << why;
    const pid_t client = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
    ASSERT_TRUE(session->waitForManagedClient(client)) << session->debugState();
    const unsigned long window = session->clientWindow(client);
    ASSERT_NE(window, 0u);

    const fs::path out = dir_ / ("lost-server-" + std::string(c.name));
    bool ended = false;
    const auto started = std::chrono::steady_clock::now();
    const Result r = runLumetra(
        {"pointer", "--window", std::to_string(window), "--out", out.string(), "--seconds", "600"}, session->display(),
        [&](pid_t pid, const std::string&) {
          if (ended) return;
          ASSERT_TRUE(platform::workspace::testing::eventually([&] { return layerHasRows(out, "pointer"); }, 60));
          if (c.frozen) {
            ASSERT_TRUE(platform::workspace::testing::eventually([&] { return readsSignals(pid); }, 60));
            session->stopServer();
            ::kill(pid, SIGTERM);
          } else {
            session->killServer();
          }
          ended = true;
        });
    session->continueServer();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100)) << c.name << ": it waited";
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string(c.line) + "pointer: wrote " + out.string() + "/take.json + layers/"),
              std::string::npos)
        << c.name << "\n" << r.err;
    ASSERT_TRUE(fs::exists(out / "take.json")) << c.name << "\n" << r.err;
    ASSERT_TRUE(fs::exists(out / "pointer-stats.json")) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, readFile(out / "pointer-stats.json")) << c.name;
    const auto manifest = nlohmann::json::parse(readFile(out / "take.json"));
    EXPECT_TRUE(manifest["take_id"].get<std::string>().starts_with("take_")) << c.name;
    EXPECT_EQ(manifest["target"]["window_id"], window) << c.name;
    EXPECT_LT(manifest["t0_utc"].get<std::string>(), manifest["ended_utc"].get<std::string>()) << c.name;
    // Every layer finished: its header claims its coverage, and the statistics count the rows its
    // file holds.
    ASSERT_FALSE(manifest["layers"].empty()) << c.name;
    for (const auto& layer : manifest["layers"]) {
      const auto header = nlohmann::json::parse(readFile(out / layer.get<std::string>() / "layer.json"));
      EXPECT_TRUE(header.contains("coverage")) << c.name << " " << layer;
    }
    const auto stats = nlohmann::json::parse(r.out);
    std::string rows;
    for (const auto& entry : fs::directory_iterator(out / "layers")) {
      if (entry.path().filename().string().starts_with("pointer.")) rows = readFile(entry.path() / "pointer.jsonl");
    }
    EXPECT_GT(stats["rows"]["pointer"].get<int64_t>(), 0) << c.name;
    EXPECT_EQ(stats["rows"]["pointer"].get<int64_t>(), std::count(rows.begin(), rows.end(), '\n')) << c.name;
  }
}

}  // namespace
}  // namespace tal::lumetra

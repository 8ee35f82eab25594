// targets, ax-occlusion-probe and pointer on the simulated desktop: windows, displays, capture
// service, grants and accessibility scripted per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/executor.h"
#include "base/main_queue.h"
#include "base/unicode.h"
#include "lumetra/desktop.h"
#include "lumetra/dispatch.h"
#include "lumetra/pointer_command.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/camera/sim_camera_system.h"
#include "platform/capture/sim_capture_service.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/display/sim_display_server.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/pattern_pictures.h"
#include "platform/pointer/sim_pointer.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/text/sim_text_recognizer.h"
#include "platform/windows/sim_window_list.h"
#include "platform/workspace/sim_workspace.h"
#include "screen/capture/take_manifest.h"
#include "screen/capture/test_dir.h"
#include "screen/capture/window_geometry.h"
#include "screen/movie/segmented_movie_writer.h"

namespace tal::lumetra {
namespace {

namespace fs = std::filesystem;
using platform::privacy::Permission;

struct CapturingIo final : Io {
  std::string out_, err_;
  void out(std::string_view t) override { out_ += t; }
  void err(std::string_view t) override { err_ += t; }
};

struct Ran {
  int status;
  std::string out, err;
};

class Commands : public ::testing::Test {
 protected:
  Ran run(std::vector<std::string> args) {
    CapturingIo io;
    Desktop desktop{windows, displays, capture, permissions, accessibility, clock, 99};
    Services services{workspace, recognizer, io, &desktop};
    const int status = dispatch(args, services);
    return {status, io.out_, io.err_};
  }
  // A window listed by the window server and the capture service alike.
  uint32_t addWindow(int32_t pid, const std::string& app, const std::optional<std::string>& title,
                     platform::display::Bounds bounds) {
    const auto id = windows.open({pid, app, title, bounds});
    platform::capture::Window w;
    w.windowID = id;
    w.owningApplication = platform::capture::RunningApplication{pid, std::nullopt, app};
    w.title = title;
    w.frame = bounds;
    w.onScreen = true;
    content.windows.insert(content.windows.begin(), w);
    capture.setContent(content);
    return id;
  }
  void addDisplay(const platform::display::SimDisplay& d) {
    displays.plug(d);
    content.displays.push_back({d.id, d.bounds, d.mode->pixelWidth, d.mode->pixelHeight});
    capture.setContent(content);
  }

  platform::windows::SimWindowList windows;
  platform::display::SimDisplayServer displays;
  platform::capture::SimCaptureService capture;
  platform::capture::ShareableContent content;
  platform::privacy::SimPermissionProbe permissions;
  platform::accessibility::SimAccessibility accessibility;
  base::ManualClock clock;
  platform::workspace::SimWorkspace workspace;
  platform::text::SimTextRecognizer recognizer;
};

std::string pad(const std::string& s, size_t width) {
  return s + std::string(s.size() < width ? width - s.size() : 1, ' ');
}

TEST_F(Commands, TargetsTextForm) {
  const std::string app22 = "Twenty-Two Characters!";  // 22 characters: two spaces follow
  const std::string title41 = "A title of forty-one characters, exactly.";
  ASSERT_EQ(app22.size(), 22u);
  ASSERT_EQ(title41.size(), 41u);
  auto retina = platform::display::SimDisplayServer::display(1, 0, 0, 1440.7, 900, 2);
  retina.screenScale = 1.0;  // the toolkit's screen disagrees with the mode
  addDisplay(retina);
  addDisplay(platform::display::SimDisplayServer::display(2, -1920, 0, 1920, 1080, 1));
  const auto first = std::to_string(addWindow(501, app22, title41, {10, 20, 800.9, 600}));
  const auto second = std::to_string(addWindow(502, "Editor", "", {30, 40, 500, 400}));

  const std::string displaysPart =
      "--- displays ---\n" + pad("displayID", 11) + pad("points", 12) + pad("origin", 14) + pad("scale", 7) +
      "NSScreen\n" + pad("1", 11) + pad("1440x900", 12) + pad("0,0", 14) + pad("2.0", 7) + "1.0 (DIFFERS)\n" +
      pad("2", 11) + pad("1920x1080", 12) + pad("-1920,0", 14) + pad("1.0", 7) + "1.0\n";
  const std::string windowHeader = "--- windows (front to back) ---\n" + pad("windowID", 10) + pad("pid", 8) +
                                   pad("app", 24) + pad("title", 42) + pad("points", 12) + pad("scale", 7) +
                                   "displayID\n";
  const auto rows = [&](const std::string& emptyTitle) {
    return pad(second, 10) + pad("502", 8) + pad("Editor", 24) + pad(emptyTitle, 42) + pad("500x400", 12) +
           pad("2.0", 7) + "1\n" + pad(first, 10) + pad("501", 8) + app22 + "  " + pad(title41.substr(0, 40), 42) +
           pad("800x600", 12) + pad("2.0", 7) + "1\n";
  };

  permissions.setGranted(Permission::screenRecording, true);
  Ran r = run({"targets", "stray"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "backend: screenCaptureKit (0.0 ms)\n" + displaysPart + windowHeader + rows("") +
                       "2 window(s), 2 display(s)\n");

  permissions.setGranted(Permission::screenRecording, false);
  r = run({"targets"});
  EXPECT_EQ(r.out,
            "backend: windowServer (0.0 ms) \u2014 Screen Recording not granted: CGWindowList fallback, titles "
            "withheld by the OS\n" +
                displaysPart + windowHeader + rows("(withheld)") + "2 window(s), 2 display(s)\n");
}

// Fifteen CJK ideographs, three bytes each.
const std::string kCjk15 = "\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u767e\u5343\u4e07\u5104\u5146";

// Names and titles are the windows' own: their controls show escaped and bytes that are not UTF-8 as
// U+FFFD, cut to the columns they fill as printed (an escape whole or not at all, a wide letter taking
// two), each window on one row.
TEST_F(Commands, TargetsTextFormShowsWindowsOwnTextEscaped) {
  struct Case {
    std::string app, title;
    std::string appColumn, titleColumn;  // as printed, before the padding
  };
  const Case cases[] = {
      {"Term", "\x1b[31mRED \x1b[0m \x1b]0;pwned\x07 \x1b[2J", "Term", "\\x1b[31mRED \\x1b[0m \\x1b]0;pwned\\x07 "},
      {"Lines", "first\r\nsecond\nthird", "Lines", "first\\r\\nsecond\\nthird"},
      {"\xff\x1b[2J\r\x1b]0;x\x07", "t\xc3", "\ufffd\\x1b[2J\\r\\x1b]0;x\\x07", "t\ufffd"},
      {"Twenty\tTwo Characters!", "\u0085\u009b2J", "Twenty\\tTwo Characters", "\\x85\\x9b2J"},
      {"\u65e5\u672c\u8a9e", std::string(38, 'a') + "\x1b" + "b", "\u65e5\u672c\u8a9e", std::string(38, 'a')},
      {"e\u0301\u0301", "\u00e9t\u00e9 \u2014 \U0001F44D\U0001F3FD", "e\u0301\u0301",
       "\u00e9t\u00e9 \u2014 \U0001F44D\U0001F3FD"},
      // Wide letters take two columns: 15 fill 30 of the title's 40; 25 are cut to 20, 12 to the
      // application's 22 columns, and one that would stick out of its column is left out.
      {"Wide", kCjk15, "Wide", kCjk15},
      {kCjk15.substr(0, 36), kCjk15 + kCjk15.substr(0, 30), kCjk15.substr(0, 33), kCjk15 + kCjk15.substr(0, 15)},
      {"a" + kCjk15.substr(0, 36), "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604 x", "a" + kCjk15.substr(0, 30),
       "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604 x"},
  };
  // Padded by columns as printed, the way a terminal lines them up.
  const auto padPrinted = [](const std::string& s, size_t width) {
    const size_t n = base::displayWidth(s);
    return s + std::string(n < width ? width - n : 1, ' ');
  };
  permissions.setGranted(Permission::screenRecording, true);
  addDisplay(platform::display::SimDisplayServer::display(1, 0, 0, 1440, 900, 1));
  std::string rows;  // front to back: the window added last comes first
  int32_t pid = 600;
  for (const auto& c : cases) {
    const auto id = std::to_string(addWindow(++pid, c.app, c.title, {10, 20, 300, 200}));
    rows = pad(id, 10) + pad(std::to_string(pid), 8) + padPrinted(c.appColumn, 24) + padPrinted(c.titleColumn, 42) +
           pad("300x200", 12) + pad("1.0", 7) + "1\n" + rows;
  }
  const Ran r = run({"targets"});
  EXPECT_EQ(r.status, 0);
  const std::string windowsSection = "--- windows (front to back) ---\n" + pad("windowID", 10) + pad("pid", 8) +
                                     pad("app", 24) + pad("title", 42) + pad("points", 12) + pad("scale", 7) +
                                     "displayID\n";
  const size_t at = r.out.find(windowsSection);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + windowsSection.size()), rows + "9 window(s), 1 display(s)\n");
}

TEST_F(Commands, TargetsWithoutDisplaysAndAsJson) {
  permissions.setGranted(Permission::screenRecording, true);
  Ran r = run({"targets"});
  EXPECT_EQ(r.out, "backend: screenCaptureKit (0.0 ms)\n--- displays ---\n" + pad("displayID", 11) + pad("points", 12) +
                       pad("origin", 14) + pad("scale", 7) + "NSScreen\n--- windows (front to back) ---\n" +
                       pad("windowID", 10) + pad("pid", 8) + pad("app", 24) + pad("title", 42) + pad("points", 12) +
                       pad("scale", 7) + "displayID\n0 window(s), 0 display(s)\n");

  addDisplay(platform::display::SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  // Titles are printed whole; a slash is written as a backslash and a slash.
  const std::string title = "~/Notes/plan.md \u2014 a title longer than forty characters";
  const auto first = std::to_string(addWindow(501, "Notes/Pad", title, {10, 20, 800, 600}));
  const auto second = std::to_string(addWindow(502, "Editor", "", {30, 40, 500, 400}));
  for (const auto& args : {std::vector<std::string>{"targets", "--json"}, {"targets", "--bogus", "--json"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"([{"app":"Editor","id":)" + second + R"(,"pid":502,"title":""},{"app":"Notes\/Pad","id":)" +
                         first + R"(,"pid":501,"title":"~\/Notes\/plan.md )" +
                         "\u2014 a title longer than forty characters\"}]\n");
  }
}

TEST_F(Commands, OcclusionProbeRefusalsAndAnswers) {
  const std::string usage = "usage: lumetra ax-occlusion-probe --pid <pid> --x <x> --y <y>\n";
  const std::vector<std::vector<std::string>> refused = {
      {"ax-occlusion-probe"},
      {"ax-occlusion-probe", "--pid", "0", "--x", "1", "--y", "2"},
      {"ax-occlusion-probe", "--pid", "-3", "--x", "1", "--y", "2"},
      {"ax-occlusion-probe", "--pid", "twelve", "--x", "1", "--y", "2"},
      {"ax-occlusion-probe", "--pid", "12", "--x", "1", "--y"},
      {"ax-occlusion-probe", "--pid", "12", "--x", "1,5", "--y", "2"},
  };
  for (const auto& args : refused) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
    EXPECT_EQ(r.err, usage) << testing::PrintToString(args);
  }
  Ran r = run({"ax-occlusion-probe", "--pid", "12", "--verbose"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "ax-occlusion-probe: unknown argument '--verbose'\n");

  accessibility.setTrusted(false);
  r = run({"ax-occlusion-probe", "--json", "--y", "1e2", "--x", "10.5", "--pid", "+12"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const auto answer = nlohmann::json::parse(r.out);
  EXPECT_EQ(answer["verdict"], "undetermined");
  EXPECT_EQ(answer["reason"], "accessibility-not-granted");
  EXPECT_EQ(answer["target_pid"], 12);
  EXPECT_EQ(answer["point"]["x"], 10.5);
  EXPECT_EQ(answer["point"]["y"], 100);
}

TEST_F(Commands, DevicesListsCamerasOnly) {
  const std::string usage = "usage: lumetra devices --cameras [--json]\n";
  for (const auto& args : {std::vector<std::string>{"devices"}, {"devices", "--json"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, usage);
  }
  Ran r = run({"devices", "--cameras", "--mics"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "devices: unknown argument '--mics'\n");

  base::VirtualScheduler scheduler;
  auto control = scheduler.makeQueue("control");
  auto frames = scheduler.makeQueue("frames");
  platform::camera::SimCameraSystem cameras(*control, *frames, scheduler.clock());
  CapturingIo io;
  Desktop desktop{windows, displays, capture, permissions, accessibility, clock, 99, &cameras};
  Services services{workspace, recognizer, io, &desktop};
  EXPECT_EQ(dispatch(std::vector<std::string>{"devices", "--cameras", "--json"}, services), 0);
  EXPECT_EQ(io.out_, "{\"cameras\":[]}\n");
  cameras.setDevices({platform::camera::SimCameraDevice{{"usb-Acme_Cam-video-index0", "Acme Cam", "external"}}});
  cameras.setDefaultDeviceID("usb-Acme_Cam-video-index0");
  io.out_.clear();
  EXPECT_EQ(dispatch(std::vector<std::string>{"devices", "--cameras"}, services), 0);
  EXPECT_EQ(io.out_, R"({"cameras":[{"unique_id":"usb-Acme_Cam-video-index0","name":"Acme Cam","kind":"external",)"
                     R"("default":true}]})"
                     "\n");
  EXPECT_EQ(cameras.accessRequests(), 0);
  EXPECT_EQ(cameras.sourcesMade(), 0);
}

TEST_F(Commands, PickPrintsEachOutcome) {
  Ran r = run({"pick", "--exclude-bundle"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "--exclude-bundle requires a bundle id\n");
  r = run({"pick", "--window"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "pick: unknown argument '--window'\n");
  // No picker on this desktop.
  r = run({"pick"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"outcome\":\"unsupported\"}\n");

  platform::capture::SimWindowPicker picker;
  const auto pick = [&](const platform::capture::PickerAnswer& answer, std::vector<std::string> args) {
    picker.scriptAnswer(answer);
    CapturingIo io;
    Desktop desktop{windows, displays, capture, permissions, accessibility, clock, 99, nullptr, &picker, true};
    Services services{workspace, recognizer, io, &desktop};
    EXPECT_EQ(dispatch(args, services), 0) << io.err_;
    return io.out_;
  };
  platform::capture::ContentFilter picked;
  picked.windowID = 77;
  picked.includedWindows = {
      {77, platform::capture::RunningApplication{4321, "org.example.notes", "Notes"}, "notes/draft.txt", {}, 0, true}};
  EXPECT_EQ(pick(picked, {"pick", "--exclude-bundle", "a.b", "--exclude-bundle", "c.d", "--json"}),
            R"({"app":"Notes","bundle_id":"org.example.notes","id":77,"outcome":"picked","pid":4321,)"
            R"("title":"notes\/draft.txt"})"
            "\n");
  ASSERT_TRUE(picker.configuration());
  picked.includedWindows[0].owningApplication->bundleIdentifier.reset();
  EXPECT_EQ(pick(picked, {"pick"}),
            R"({"app":"Notes","id":77,"outcome":"picked","pid":4321,"title":"notes\/draft.txt"})"
            "\n");
  // A title that is not UTF-8 (another program's bytes) is written with the replacement character.
  picked.includedWindows[0].title = "caf\xe9";
  EXPECT_EQ(pick(picked, {"pick"}), R"({"app":"Notes","id":77,"outcome":"picked","pid":4321,"title":"caf)"
                                    "\xEF\xBF\xBD\"}\n");
  EXPECT_EQ(pick(platform::capture::PickerCancelled{}, {"pick"}), "{\"outcome\":\"cancelled\"}\n");
  EXPECT_EQ(pick(platform::capture::CaptureError{"the grab of 0/1 was refused", "", 0}, {"pick"}),
            R"({"error":"the grab of 0\/1 was refused","outcome":"failed"})"
            "\n");
  EXPECT_FALSE(picker.active());
}

TEST_F(Commands, MuxRefusals) {
  const std::string usage = "usage: lumetra mux --take <dir> --out <file.mov>\n";
  for (const auto& args : {std::vector<std::string>{"mux"}, {"mux", "--take", "t"}, {"mux", "--take", "t", "--out"},
                           {"mux", "--out", "o.mov", "--json"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
    EXPECT_EQ(r.err, usage) << testing::PrintToString(args);
  }
  Ran r = run({"mux", "--take", "t", "--out", "o.mov", "--fast"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, "mux: unknown argument '--fast'\n");
  const fs::path take = fs::temp_directory_path() / ("lumetra-mux-" + std::to_string(::getpid()));
  fs::create_directories(take);
  r = run({"mux", "--out", (take / "out.mov").string(), "--take", take.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("lumetra: take.json: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(take / "out.mov"));
  fs::remove_all(take);
}

// A take of one segment in `dir`: three 64x64 pictures 100 ms apart, lasting 300 ms.
void recordTake(const fs::path& dir) {
  using namespace std::chrono_literals;
  fs::create_directories(dir);
  platform::media::FfmpegMovieFileWriterFactory factory;
  screen::SegmentedMovieWriter w(factory, dir.string(),
                                 screen::VideoEncoding{.pixelFormat = screen::CapturePixelFormat::bgra8});
  ASSERT_TRUE(w.prepare(screen::PixelSize{64, 64}).has_value());
  for (int i = 0; i < 3; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto outcome = w.append(
          platform::media::testing::patternPicture(platform::video::PixelFormat::kBGRA, 64, 64, i), i * 100'000'000ull);
      if (outcome.kind == screen::SegmentedMovieWriter::Outcome::Kind::appended) break;
      ASSERT_NE(outcome.kind, screen::SegmentedMovieWriter::Outcome::Kind::failed) << outcome.message;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(2ms);
    }
  }
  std::promise<void> done;
  w.finish(300'000'000ull, [&](std::vector<screen::TakeManifest::VideoSegment>) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
  screen::TakeManifest m;
  m.takeID = "019b76da-a800-7001-8203-040506070809";
  m.t0UTC = "2026-01-01T00:00:00.000Z";
  m.target.kind = "window";
  m.video = "video.mov";
  ASSERT_TRUE(m.write(dir.string()));
}

// Runs in `dir` for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// Standard input on /dev/null for its lifetime: a path read as FFmpeg's "pipe:" would read it.
class NoStandardInput {
 public:
  NoStandardInput() : saved_(::dup(0)) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::close(null);
  }
  ~NoStandardInput() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The answer line byte for byte: the path as given, every slash written as a backslash and a
// slash, a name that is not UTF-8 with the replacement character. Relative paths that libavformat
// would read as a protocol name files all the same. An earlier file at the output is replaced, and
// the answer says so.
TEST_F(Commands, MuxAnswersWithOneLine) {
  screen::testing::TempDir root;
  const fs::path base = root.path();
  struct Case {
    std::string takeDir;  // under `base`
    std::string take;     // as given
    std::string out;      // as given
    std::string path;     // as printed
  };
  const std::string escapedBase = [&] {
    std::string e;
    for (const char c : base.string()) e += c == '/' ? std::string("\\/") : std::string(1, c);
    return e;
  }();
  const Case cases[] = {
      {"take", (base / "take").string(), (base / "out/joined.mov").string(), escapedBase + "\\/out\\/joined.mov"},
      {"take-10:30", "take-10:30", "10:30.mov", "10:30.mov"},
      {"pipe:", "pipe:", "out/pipe:.mov", "out\\/pipe:.mov"},
      {"take", "take", "out/\xfe.mov", "out\\/\xEF\xBF\xBD.mov"},
  };
  fs::create_directories(base / "out");
  recordTake(base / "take");
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.takeDir != "take") fs::copy(base / "take", base / c.takeDir, fs::copy_options::recursive);
    WorkingDirectory inBase(base);
    NoStandardInput noInput;
    const fs::path written = fs::path(c.out).is_absolute() ? fs::path(c.out) : base / c.out;
    std::ofstream(written) << "an earlier movie";
    const Ran r = run({"mux", "--take", c.take, "--out", c.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({"duration_ms":300,"narration":false,"path":")" + c.path +
                         R"(","segments":1})"
                         "\n");
    EXPECT_TRUE(fs::is_regular_file(written));
    EXPECT_GT(fs::file_size(written), 100u);
  }
}

TEST(PointerArguments, ParseRules) {
  using O = PointerCommand::Options;
  const auto options = [](std::optional<uint32_t> window, std::optional<std::string> out, double seconds = 15) {
    O o;
    o.window = window;
    o.out = std::move(out);
    o.seconds = seconds;
    return o;
  };
  struct Case {
    std::vector<std::string> args;
    std::variant<O, std::string> want;
  };
  const Case cases[] = {
      {{}, "--window <id> is required"},
      {{"--out", "d"}, "--window <id> is required"},
      {{"--window", "7"}, "--out <dir> is required"},
      {{"--window", "+7", "--out", "d"}, options(7, "d")},
      {{"--window", "7", "--out", "d", "--window", "x7"}, "--window <id> is required"},
      {{"--window", "7", "--out", "d", "--window", "4294967296"}, "--window <id> is required"},
      {{"--window", "7", "--out", "d", "--window"}, "--window <id> is required"},
      {{"--window", "7", "--out", "d", "--out"}, "--out <dir> is required"},
      {{"--window", "7", "--out", "d", "--seconds"}, options(7, "d")},
      {{"--window", "7", "--out", "d", "--seconds", "soon"}, options(7, "d")},
      {{"--window", "7", "--out", "d", "--seconds", " 2"}, options(7, "d")},
      {{"--window", "7", "--out", "d", "--seconds", "0.25"}, options(7, "d", 0.25)},
      {{"--window", "7", "--out", "d", "--seconds", "0"}, "--seconds must be > 0"},
      {{"--window", "7", "--out", "d", "--seconds", "-1"}, "--seconds must be > 0"},
      {{"--window", "7", "--out", "d", "--seconds", "nan"}, "--seconds must be > 0"},
      {{"--window", "7", "--out", "d", "--json"}, "unknown argument '--json'"},
  };
  for (const auto& c : cases) {
    const auto got = PointerCommand::parse(c.args);
    if (const auto* message = std::get_if<std::string>(&c.want)) {
      EXPECT_EQ(got, std::unexpected(*message)) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(got, std::get<O>(c.want)) << testing::PrintToString(c.args);
    }
  }
  const auto full = PointerCommand::parse(std::vector<std::string>{
      "--census", "--conversation", "cnv_1", "--recording", "rec_2", "--out", "d", "--window", "3", "--seconds", "inf"});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->census);
  EXPECT_EQ(full->conversation, "cnv_1");
  EXPECT_EQ(full->recording, "rec_2");
  EXPECT_TRUE(std::isinf(full->seconds));
}

TEST_F(Commands, PointerRefusalsLeaveNothing) {
  const fs::path dir = fs::temp_directory_path() / ("lumetra-pointer-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pointer"}, "--window <id> is required"},
      {{"pointer", "--window", "7", "--out", dir.string(), "--json"}, "unknown argument '--json'"},
      {{"pointer", "--window", "7", "--out", dir.string()}, "window 7 not found (CGWindowListCopyWindowInfo)"},
  };
  for (const auto& [args, message] : cases) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumetra: Error Domain=lumetra Code=64 \"pointer: " + message + "\"\n");
    EXPECT_FALSE(fs::exists(dir));
  }
}

// A short recording over the scripted desktop: the status line, both files, the statistics on
// standard output.
TEST_F(Commands, PointerRecordsAWindowForAFixedTime) {
  addDisplay(platform::display::SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  const auto id = windows.open({4321, "Editor", "notes.txt", {0, 0, 1280.6, 800}});
  workspace.applications = {{4321, "org.example.editor", "Editor", false}};
  accessibility.setTrusted(false);
  const fs::path dir = fs::temp_directory_path() / ("lumetra-pointer-run-" + std::to_string(::getpid()));
  fs::remove_all(dir);

  platform::pointer::SimPointer pointer;
  base::ThreadQueue work("work", base::SystemClock::instance());
  base::ThreadQueue grid("grid", base::SystemClock::instance());
  const auto make = [&](screen::PointerAXSampler::Options o) {
    return screen::PointerAXSampler::create(
        std::move(o),
        {base::SystemClock::instance(), work, &grid, base::MainQueue::main(), pointer, [] { return std::optional<std::string>(); },
         [this] { return screen::TargetGeometry::onScreenWindows(windows); },
         [this](const screen::CaptureTarget& t, const screen::Rect& b) {
           return screen::TargetGeometry::updated(displays, t, b);
         },
         [](uint32_t) { return false; }, [](int32_t) { return std::optional<std::string>(); }, 99, nullptr, nullptr,
         nullptr, nullptr});
  };
  CapturingIo io;
  Desktop desktop{windows, displays, capture, permissions, accessibility, clock, 99};
  Services services{workspace, recognizer, io, &desktop};
  // The directory named with a separator at its end: the closing line names it without one.
  const std::vector<std::string> args = {"--window",         std::to_string(id), "--out",
                                         dir.string() + "/", "--seconds",        "0.3"};
  // As the dispatcher runs it: on a thread of its own while this one serves the main queue.
  std::optional<Outcome> outcome;
  std::atomic<bool> done{false};
  std::thread command([&] {
    outcome.emplace(PointerCommand::run(args, services, make, /*ownsSignals=*/false));
    done = true;
    base::MainQueue::main().async([] {});
  });
  while (!done.load()) base::MainQueue::main().waitAndRun(-1);
  command.join();
  ASSERT_TRUE(*outcome) << io.err_;

  EXPECT_TRUE(io.err_.starts_with("pointer: window " + std::to_string(id) +
                                  " pid 4321 Editor 1280x800pt @2.0x disp_1 \u00b7 AXIsProcessTrusted=false \u00b7 "
                                  "0.3s\n"))
      << io.err_;
  EXPECT_NE(io.err_.find("pointer: wrote " + dir.string() + "/take.json + layers/"), std::string::npos) << io.err_;
  std::ifstream statsFile(dir / "pointer-stats.json");
  std::stringstream stats;
  stats << statsFile.rdbuf();
  EXPECT_EQ(io.out_, stats.str());
  EXPECT_TRUE(stats.str().ends_with("}\n"));
  const auto manifest = nlohmann::json::parse(std::ifstream(dir / "take.json"));
  EXPECT_TRUE(manifest["take_id"].get<std::string>().starts_with("take_"));
  for (const char* absent : {"video", "video_segments", "narration", "camera", "video_width"}) {
    EXPECT_FALSE(manifest.contains(absent)) << absent;
  }
  EXPECT_FALSE(manifest["layers"].empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tal::lumetra

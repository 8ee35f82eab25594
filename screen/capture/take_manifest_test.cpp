#include "screen/capture/take_manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

CaptureTarget windowTarget() {
  return CaptureTarget{
      CaptureTarget::Kind::window, 4711u, 1u, 321, "Safari", std::string("com.apple/Safari"), "Docs/Plan",
      Rect{100, 50, 1280, 800},    2.0};
}

TakeManifest baseManifest(const CaptureTarget& target) {
  TakeManifest m;
  m.takeID = "019b76da-a800-7001-8203-040506070809";
  m.t0UTC = "2026-01-01T00:00:00.000Z";
  m.t0HostNs = 1'000'000'000ull;
  m.backingScale = target.backingScale;
  m.target = TakeManifest::TargetSummary::of(target);
  return m;
}

TEST(TakeManifest, WindowTakeGolden) {
  auto m = baseManifest(windowTarget());
  m.endedUTC = "2026-01-01T00:00:05.250Z";
  m.video = "video.mov";
  m.videoWidth = 2560;
  m.videoHeight = 1600;
  m.layers = {"layers/ax-events.y", "layers/pointer.x"};
  m.narration = "narration.m4a";
  m.narrationStartMs = -120.5;
  m.narrationDevice = "MacBook Pro Microphone";
  m.camera = CameraSummary{"camera.mov", 13, 1280, 720, 30, std::string("built-in")};
  const auto json = m.encodedJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({
  "backing_scale" : 2.0,
  "camera" : {
    "device" : "built-in",
    "file" : "camera.mov",
    "fps" : 30,
    "height" : 720,
    "offset_ms" : 13,
    "width" : 1280
  },
  "ended_utc" : "2026-01-01T00:00:05.250Z",
  "layers" : [
    "layers/ax-events.y",
    "layers/pointer.x"
  ],
  "narration" : "narration.m4a",
  "narration_device" : "MacBook Pro Microphone",
  "narration_start_ms" : -120.5,
  "t0_host_ns" : 1000000000,
  "t0_utc" : "2026-01-01T00:00:00.000Z",
  "take_id" : "019b76da-a800-7001-8203-040506070809",
  "target" : {
    "app" : "Safari",
    "bundle_id" : "com.apple/Safari",
    "display_id" : "disp_1",
    "height" : 800.0,
    "kind" : "window",
    "title" : "Docs/Plan",
    "width" : 1280.0,
    "window_id" : 4711
  },
  "video" : "video.mov",
  "video_height" : 1600,
  "video_width" : 2560
}
)");
}

TEST(TakeManifest, AreaTakeGolden) {
  const CaptureTarget area{CaptureTarget::Kind::area,  std::nullopt, 2u, 0, "", std::nullopt, "",
                           Rect{-1001, 100, 302, 202}, 1.0};
  auto m = baseManifest(area);
  m.video = "video.mov";
  m.videoWidth = 302;
  m.videoHeight = 202;
  m.videoSegments = std::vector<TakeManifest::VideoSegment>{{"video.mov", 0, 1500.5, 302, 202},
                                                            {"video.1.mov", 1500.5, 3000, 400, 202},
                                                            {"video.2.mov", 3000, 4200.25, 302, 202}};
  const auto json = m.encodedJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({
  "backing_scale" : 1.0,
  "layers" : [],
  "t0_host_ns" : 1000000000,
  "t0_utc" : "2026-01-01T00:00:00.000Z",
  "take_id" : "019b76da-a800-7001-8203-040506070809",
  "target" : {
    "display_id" : "disp_2",
    "height" : 202.0,
    "kind" : "area",
    "rect" : {
      "h" : 202.0,
      "w" : 302.0,
      "x" : -1001.0,
      "y" : 100.0
    },
    "width" : 302.0
  },
  "video" : "video.mov",
  "video_height" : 202,
  "video_segments" : [
    {
      "end_pts_ms" : 1500.5,
      "height" : 202,
      "path" : "video.mov",
      "start_pts_ms" : 0.0,
      "width" : 302
    },
    {
      "end_pts_ms" : 3000.0,
      "height" : 202,
      "path" : "video.1.mov",
      "start_pts_ms" : 1500.5,
      "width" : 400
    },
    {
      "end_pts_ms" : 4200.25,
      "height" : 202,
      "path" : "video.2.mov",
      "start_pts_ms" : 3000.0,
      "width" : 302
    }
  ],
  "video_width" : 302
}
)");
}

TEST(TakeManifest, DisplayAndSyntheticTargets) {
  // A display keeps its app even when empty, and has no window id or rect.
  const CaptureTarget display{CaptureTarget::Kind::display, std::nullopt,          3u, 0, "", std::nullopt,
                              "Built-in Display",           Rect{0, 0, 1512, 982}, 2.0};
  const auto ds = TakeManifest::TargetSummary::of(display);
  EXPECT_EQ(ds, (TakeManifest::TargetSummary{"display", std::nullopt, "disp_3", std::string(""), std::nullopt,
                                             std::string("Built-in Display"), 1512, 982, std::nullopt}));
  auto m = baseManifest(display);
  const auto json = m.encodedJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("app" : "",)"), std::string::npos);
  EXPECT_EQ(json->find("window_id"), std::string::npos);
  EXPECT_EQ(json->find("\"video"), std::string::npos);
  EXPECT_EQ(json->find("narration"), std::string::npos);

  // The synthetic pattern records a window-kind target without a window id.
  const CaptureTarget synthetic{
      CaptureTarget::Kind::window,        std::nullopt,          1u, 4242, "lumetra (synthetic)", std::nullopt,
      "synthetic test pattern 2880x1864", Rect{0, 0, 1440, 932}, 2.0};
  EXPECT_EQ(
      TakeManifest::TargetSummary::of(synthetic),
      (TakeManifest::TargetSummary{"window", std::nullopt, "disp_1", std::string("lumetra (synthetic)"), std::nullopt,
                                   std::string("synthetic test pattern 2880x1864"), 1440, 932, std::nullopt}));
  EXPECT_EQ(TakeManifest::TargetSummary::of(windowTarget()).windowID, 4711u);
}

TEST(TakeManifest, NarrationStartIsSignedFractionalMilliseconds) {
  const ClockAnchor anchor{1'000'000'000ull, UtcTime{0}};
  EXPECT_DOUBLE_EQ(msSinceT0(879'500'000ull, anchor), -120.5);
  EXPECT_DOUBLE_EQ(msSinceT0(1'000'250'000ull, anchor), 0.25);
}

TEST(TakeManifest, RoundTripsEveryField) {
  auto m = baseManifest(windowTarget());
  m.endedUTC = "2026-01-01T00:00:05.250Z";
  m.video = "video.mov";
  m.videoWidth = 2560;
  m.videoHeight = 1600;
  m.layers = {"layers/pointer.x"};
  m.videoSegments = std::vector<TakeManifest::VideoSegment>{{"video.mov", 0, 10.5, 2, 4}};
  m.narration = "narration.m4a";
  m.narrationStartMs = -120.5;
  m.narrationDevice = "Mic";
  m.camera = CameraSummary{"camera.mov", -3, 1280, 720, 30, std::nullopt};
  m.t0HostNs = UINT64_MAX;
  const auto json = m.encodedJSON();
  ASSERT_TRUE(json);
  const auto back = TakeManifest::decode(*json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  const CaptureTarget area{CaptureTarget::Kind::area, std::nullopt, 2u, 0, "", std::nullopt, "",
                           Rect{10, 20, 30, 40},      1.0};
  const auto a = baseManifest(area);
  const auto areaBack = TakeManifest::decode(*a.encodedJSON());
  ASSERT_TRUE(areaBack);
  EXPECT_EQ(*areaBack, a);
}

TEST(TakeManifest, NonFiniteNumbersFailToEncode) {
  struct Case {
    const char* name;
    void (*spoil)(TakeManifest&);
  };
  const Case cases[] = {
      {"backing_scale", [](TakeManifest& m) { m.backingScale = std::nan(""); }},
      {"target.width", [](TakeManifest& m) { m.target.width = INFINITY; }},
      {"narration_start_ms", [](TakeManifest& m) { m.narrationStartMs = -INFINITY; }},
      {"video_segments.end_pts_ms",
       [](TakeManifest& m) {
         m.videoSegments = std::vector<TakeManifest::VideoSegment>{{"video.mov", 0, std::nan(""), 2, 2}};
       }},
  };
  for (const auto& c : cases) {
    auto m = baseManifest(windowTarget());
    c.spoil(m);
    const auto json = m.encodedJSON();
    ASSERT_FALSE(json) << c.name;
    EXPECT_EQ(json.error().kind, ManifestError::Kind::notFinite);
    EXPECT_EQ(json.error().detail, c.name);
  }
}

TEST(TakeManifest, DecodingRequiresTheRequiredKeys) {
  const std::string good = *baseManifest(windowTarget()).encodedJSON();
  ASSERT_TRUE(TakeManifest::decode(good));
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {R"("take_id")", R"("take_idx")"},
      {R"("t0_utc")", R"("t0_utcx")"},
      {R"("t0_host_ns" : 1000000000)", R"("t0_host_ns" : -1)"},
      {R"("t0_host_ns" : 1000000000)", R"("t0_host_ns" : "1000000000")"},
      {R"("backing_scale")", R"("backing_scalex")"},
      {R"("layers" : [])", R"("layers" : [1])"},
      {R"("layers")", R"("layersx")"},
      {R"("kind" : "window")", R"("kindx" : "window")"},
      {R"("display_id")", R"("display_idx")"},
      {R"("width" : 1280.0)", R"("width" : "wide")"},
      {R"("window_id" : 4711)", R"("window_id" : 4294967296)"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    const auto at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    bad.replace(at, std::string(c.from).size(), c.to);
    EXPECT_FALSE(TakeManifest::decode(bad)) << c.to;
  }
  // Whole numbers written with a fraction read as integers.
  std::string fractional = good;
  const std::string whole = R"("window_id" : 4711)", withFractionText = R"("window_id" : 4711.0)";
  fractional.replace(fractional.find(whole), whole.size(), withFractionText);
  const auto withFraction = TakeManifest::decode(fractional);
  ASSERT_TRUE(withFraction);
  EXPECT_EQ(withFraction->target.windowID, 4711u);
  fractional.replace(fractional.find(withFractionText), withFractionText.size(), R"("window_id" : 4711.5)");
  EXPECT_FALSE(TakeManifest::decode(fractional));
  EXPECT_FALSE(TakeManifest::decode("not json"));
  EXPECT_FALSE(TakeManifest::decode("[]"));
  // Unknown keys are ignored; a camera without a device decodes, one without a file does not.
  std::string extra = good;
  extra.insert(
      1,
      R"("future_key": {"a": 1}, "camera": {"file": "camera.mov", "offset_ms": 1, "width": 1280, "height": 720, "fps": 30},)");
  const auto withCamera = TakeManifest::decode(extra);
  ASSERT_TRUE(withCamera);
  ASSERT_TRUE(withCamera->camera);
  EXPECT_FALSE(withCamera->camera->device);
  std::string noFile = good;
  noFile.insert(1, R"("camera": {"offset_ms": 1, "width": 1280, "height": 720, "fps": 30},)");
  EXPECT_FALSE(TakeManifest::decode(noFile));
}

TEST(TakeManifest, WrittenAndReadBack) {
  TempDir dir;
  auto m = baseManifest(windowTarget());
  ASSERT_TRUE(m.write(dir.path()));
  const auto text = readFile(dir / "take.json");
  EXPECT_EQ(text, *m.encodedJSON());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  const auto back = TakeManifest::read(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Nothing but take.json is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TakeManifest, ReadsOnlyARegularFileOfBoundedSize) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* error;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"too large",
       [](const std::string& p) {
         std::ofstream out(p, std::ios::binary);
         out.seekp(static_cast<std::streamoff>(TakeManifest::kMaximumBytes));
         out.put('}');
       },
       "larger than 16777216 bytes"},
      {"missing", [](const std::string&) {}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "take.json");
    const auto read = TakeManifest::read(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ManifestError::Kind::read);
    EXPECT_EQ(read.error().description(), "take.json: cannot read: " + (dir / "take.json") + ": " + c.error);
  }
  // A link to a regular manifest is read as the manifest.
  TempDir dir;
  const auto m = baseManifest(windowTarget());
  ASSERT_TRUE(m.write(dir.path()));
  fs::rename(dir / "take.json", dir / "real.json");
  fs::create_symlink("real.json", dir / "take.json");
  EXPECT_EQ(TakeManifest::read(dir.path()), m);
}

TEST(TakeManifest, AFailedWriteKeepsThePreviousManifest) {
  TempDir dir;
  auto first = baseManifest(windowTarget());
  ASSERT_TRUE(first.write(dir.path()));
  const auto before = readFile(dir / "take.json");

  // Encoding fails: nothing is written.
  auto spoiled = first;
  spoiled.backingScale = std::nan("");
  EXPECT_FALSE(spoiled.write(dir.path()));
  EXPECT_EQ(readFile(dir / "take.json"), before);

  // The take directory is gone (a file stands in its place): the write fails.
  const auto notADir = dir / "plain-file";
  writeFile(notADir, "x");
  const auto r = first.write(notADir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ManifestError::Kind::write);

  // A directory stands where take.json would be: the rename fails and it stays as it was.
  TempDir other;
  fs::create_directory(other / "take.json");
  EXPECT_FALSE(first.write(other.path()));
  EXPECT_TRUE(fs::is_directory(other / "take.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(TakeManifest::read(other.path()));
}

// The disk fills while the new manifest is written (a file size limit stands in for a full
// device): the previous take.json stays whole and no temporary file is left beside it.
TEST(TakeManifest, AWriteThatRunsOutOfSpaceKeepsThePreviousManifest) {
  TempDir dir;
  const auto first = baseManifest(windowTarget());
  ASSERT_TRUE(first.write(dir.path()));
  const auto before = readFile(dir / "take.json");
  auto bigger = first;
  bigger.layers.assign(200, "layers/pointer.clyr_019b76da-a800-7001-8203-040506070809");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 512;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const auto r = bigger.write(dir.path());
    ::_exit(!r && r.error().kind == ManifestError::Kind::write ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(dir / "take.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TakeLayers, ListsVisibleDirectoriesSorted) {
  TempDir dir;
  EXPECT_TRUE(TakeLayers::list(dir.path()).empty());
  fs::create_directories(dir / "layers/pointer.x");
  fs::create_directories(dir / "layers/ax-events.y");
  fs::create_directories(dir / "layers/.hidden");
  writeFile(dir / "layers/plain.z", "x");
  fs::create_directories(dir / "layers/Zeta.w");
  EXPECT_EQ(TakeLayers::list(dir.path()),
            (std::vector<std::string>{"layers/Zeta.w", "layers/ax-events.y", "layers/pointer.x"}));
  EXPECT_TRUE(TakeLayers::list(dir / "missing").empty());
}

}  // namespace
}  // namespace tal::screen

#include "lumetra/capture_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tal::lumetra {
namespace {

using screen::CaptureSubject;

std::expected<CaptureOptions, CaptureOptions::Exit> parse(std::vector<std::string> args) {
  return CaptureOptions::parse(args);
}

TEST(CaptureOptions, DefaultsAndEveryOption) {
  const auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, CaptureOptions{});
  EXPECT_FALSE(none->config.excludeBundleIDs.size());

  const auto all = parse({"--window", "12", "--display", "3", "--out", "-dir", "--seconds", "0x1p-1", "--fps", "120",
                          "--no-pointer", "--stop-on-stdin-close", "--narration", "--mic", "uid", "--mic-name", "A",
                          "--mic-missing", "B", "--camera", "default", "--camera-rect", "0.1,0.9,0.3",
                          "--camera-shape", "rounded-16x9", "--camera-mirror-preview", "--shortcuts",
                          "--pixel-format", "rgbahalf", "--quality", "1", "--exclude-bundle", "a.b",
                          "--exclude-bundle", "a.b"});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->subject, (CaptureSubject{CaptureSubject::Display{3}}));  // the last subject wins
  EXPECT_EQ(all->out, "-dir");                                             // a value may begin with "-"
  EXPECT_EQ(all->seconds, 0.5);                                           // hexadecimal, as strtod reads it
  EXPECT_EQ(all->config.fps, 120);
  EXPECT_TRUE(all->noPointer && all->stopOnStdinClose && all->narration && all->shortcuts && all->cameraMirrorPreview);
  EXPECT_EQ(all->micUID, "uid");
  EXPECT_EQ(all->micName, "B");
  EXPECT_TRUE(all->micMissing);
  EXPECT_EQ(all->camera, "default");
  EXPECT_EQ(all->cameraRect, (screen::CameraRect{0.1, 0.9, 0.3, true, screen::CameraRect::Reason::start}));
  EXPECT_EQ(all->cameraShape, "rounded-16x9");
  EXPECT_EQ(all->config.pixelFormat, screen::CapturePixelFormat::rgbaHalf);
  EXPECT_FALSE(all->config.allowFormatFallback) << "naming even the default format turns the fallback off";
  EXPECT_EQ(all->config.quality, 1.0);
  EXPECT_EQ(all->config.excludeBundleIDs, (std::vector<std::string>{"a.b", "a.b"}));

  const auto order = parse({"--display", "3", "--window", "+12", "--mic-missing", "B", "--mic-name", "A"});
  ASSERT_TRUE(order);
  EXPECT_EQ(order->subject, (CaptureSubject{CaptureSubject::Window{12}}));
  EXPECT_EQ(order->micName, "A");
  EXPECT_TRUE(order->micMissing);

  const auto inf = parse({"--seconds", "inf", "--synthetic", "16X16"});
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf->seconds));
  EXPECT_EQ(inf->subject, (CaptureSubject{CaptureSubject::Synthetic{{16, 16}}}));
  const auto synth = parse({"--synthetic", "x2880xabcx1864x"});
  ASSERT_TRUE(synth);
  EXPECT_EQ(synth->subject, (CaptureSubject{CaptureSubject::Synthetic{{2880, 1864}}}));
}

TEST(CaptureOptions, Refusals) {
  const std::string usage(kCaptureUsage);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--window", "-1"}, "--window requires a numeric CGWindowID"},
      {{"--window", "4294967296"}, "--window requires a numeric CGWindowID"},
      {{"--window", "12.0"}, "--window requires a numeric CGWindowID"},
      {{"--window", " 12"}, "--window requires a numeric CGWindowID"},
      {{"--display", "x"}, "--display requires a numeric CGDirectDisplayID"},
      {{"--synthetic", "15x16"}, "--synthetic takes WxH, e.g. 2880x1864"},
      {{"--synthetic", "16x16x16"}, "--synthetic takes WxH, e.g. 2880x1864"},
      {{"--fps", "0"}, "--fps requires 1\u2026120"},
      {{"--fps", "121"}, "--fps requires 1\u2026120"},
      {{"--quality", "0"}, "--quality requires 0 < Q \u2264 1"},
      {{"--quality", "1.0000001"}, "--quality requires 0 < Q \u2264 1"},
      {{"--quality", "nan"}, "--quality requires 0 < Q \u2264 1"},
      {{"--seconds", "0"}, "--seconds requires a positive number"},
      {{"--seconds", "-5"}, "--seconds requires a positive number"},
      {{"--seconds", "5s"}, "--seconds requires a positive number"},
      {{"--pixel-format", "BGRA"}, "--pixel-format: bgra | rgbahalf | x420"},
      {{"--camera-rect", "0.1, 0.9,0.3"}, "--camera-rect takes x,y,size (x, y in 0\u20261, size in (0, 1])"},
      {{"--camera-shape", "square"}, "--camera-shape: circle | rounded-square | rounded-16x9"},
      {{"--out"}, "--out requires a value\n\n" + usage},
      {{"--bogus", "--help"}, "capture: unknown argument '--bogus'\n\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (CaptureOptions::Exit{64, c.message}));
  }
  const auto help = parse({"--help", "--bogus"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error(), (CaptureOptions::Exit{0, usage}));
  const auto area = parse({"--area", "nonsense"});
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().status, 64);
  EXPECT_FALSE(area.error().message.empty());
}

TEST(CaptureOptions, UsageText) {
  const std::string usage(kCaptureUsage);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 47);  // 48 lines, no final line feed
  EXPECT_EQ(usage.rfind("usage:\n  lumetra capture (--window <id> | --area", 0), 0u);
  EXPECT_NE(usage.find("  --pixel-format F     rgbahalf (64RGBAHalf \u2192 HEVC Main10;"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("(and camera.mov + camera-frames.jsonl with --camera)."));
}

TEST(CaptureCommand, Describe) {
  EXPECT_EQ(CaptureCommand::describe(CaptureSubject{CaptureSubject::Window{12}}), "window 12");
  EXPECT_EQ(CaptureCommand::describe(CaptureSubject{CaptureSubject::Display{3}}), "display 3");
  EXPECT_EQ(CaptureCommand::describe(CaptureSubject{CaptureSubject::Synthetic{{2880, 1864}}}), "synthetic 2880x1864");
  EXPECT_EQ(CaptureCommand::describe(
                CaptureSubject{CaptureSubject::Area{screen::AreaRequest{1, screen::Rect{10, -20.5, 300.25, 1e7}}}}),
            "area {{10, -20.5}, {300.25, 1e+07}} on display 1");
}

}  // namespace
}  // namespace tal::lumetra

// Configuration, stop reasons, counters, target and error texts, and permissions.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/privacy/sim_permission_probe.h"
#include "screen/capture/screen_permission.h"
#include "screen/capture/screen_source_config.h"
#include "screen/capture/stop_reason.h"

namespace tal::screen {
namespace {

TEST(ScreenSourceConfig, Defaults) {
  ScreenSourceConfig explicitDefaults;
  explicitDefaults.fps = 10;
  explicitDefaults.pixelFormat = CapturePixelFormat::rgbaHalf;
  explicitDefaults.allowFormatFallback = true;
  explicitDefaults.queueDepth = 4;
  explicitDefaults.showsCursor = true;
  explicitDefaults.quality = 0.9;
  explicitDefaults.geometryPollInterval = 0.5;
  explicitDefaults.windowFramePollInterval = 0.1;
  explicitDefaults.keyframeIntervalSeconds = 10.0;
  explicitDefaults.fragmentIntervalSeconds = 1.0;
  explicitDefaults.startProgressInterval = 5.0;
  explicitDefaults.excludeBundleIDs = {};
  EXPECT_EQ(ScreenSourceConfig{}, explicitDefaults);

  const ScreenSourceConfig c;
  EXPECT_EQ(c.encoding(CapturePixelFormat::bgra8), (VideoEncoding{10, CapturePixelFormat::bgra8, 0.9, 10.0, 1.0}));
  EXPECT_EQ(c.encoding(), (VideoEncoding{10, CapturePixelFormat::rgbaHalf, 0.9, 10.0, 1.0}));
}

TEST(CapturePixelFormat, RawValuesCodesAndProfiles) {
  struct Case {
    CapturePixelFormat format;
    const char* raw;
    uint32_t osType;
    bool tenBit;
    const char* profile;
  };
  const Case cases[] = {{CapturePixelFormat::bgra8, "bgra", 0x42475241, false, "Main"},
                        {CapturePixelFormat::rgbaHalf, "rgbahalf", 0x52476841, true, "Main10"},
                        {CapturePixelFormat::ycbcr10, "x420", 0x78343230, true, "Main10"}};
  size_t i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(PixelFormats::allCases[i++], c.format);
    EXPECT_EQ(rawValue(c.format), c.raw);
    EXPECT_EQ(capturePixelFormat(c.raw), c.format);
    EXPECT_EQ(osType(c.format), c.osType);
    EXPECT_EQ(tenBit(c.format), c.tenBit);
    EXPECT_EQ(hevcProfileName(c.format), c.profile);
  }
  EXPECT_FALSE(capturePixelFormat("X420"));
  EXPECT_FALSE(capturePixelFormat(""));
}

TEST(CaptureSubject, EqualityByCaseAndPayload) {
  const CaptureSubject a{CaptureSubject::Area{AreaRequest{1, Rect{0, 0, 100, 50}}}};
  const CaptureSubject b{CaptureSubject::Area{AreaRequest{1, Rect{100, 50, -100, -50}}}};  // the same rectangle
  EXPECT_EQ(a, b);
  EXPECT_NE((CaptureSubject{CaptureSubject::Window{3}}), (CaptureSubject{CaptureSubject::Display{3}}));
  EXPECT_EQ((CaptureSubject{CaptureSubject::Synthetic{PixelSize{640, 480}}}),
            (CaptureSubject{CaptureSubject::Synthetic{PixelSize{640, 480}}}));
}

TEST(StopReason, Texts) {
  struct Case {
    StopReason reason;
    const char* text;
  };
  const Case cases[] = {
      {{StopReason::Duration{0.5}}, "--seconds 0.5 elapsed"},
      {{StopReason::Duration{5}}, "--seconds 5.0 elapsed"},
      {{StopReason::Duration{0.1}}, "--seconds 0.1 elapsed"},
      {{StopReason::Duration{12.25}}, "--seconds 12.25 elapsed"},
      {{StopReason::Duration{100000}}, "--seconds 100000.0 elapsed"},
      {{StopReason::Duration{3e6}}, "--seconds 3000000.0 elapsed"},
      {{StopReason::StreamStopped{"display disconnected"}},
       "ScreenCaptureKit stopped the stream: display disconnected"},
      {{StopReason::WriterFailed{"disk full"}}, "video writer failed: disk full"},
      {{StopReason::TargetLost{"display-gone"}}, "target lost: display-gone"},
      {{StopReason::Interrupt{}}, "SIGINT"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.description(), c.text);
}

TEST(ScreenSourceError, Texts) {
  StartStateMachine m;
  const auto failure = m.fail("stop requested before capturing", 0);
  EXPECT_EQ((ScreenSourceError{ScreenSourceError::StartFailed{failure}}).description(), failure.description());
  EXPECT_EQ((ScreenSourceError{ScreenSourceError::NotStarted{}}).description(), "screen source was never started");
}

TEST(FrameCounters, DerivedSums) {
  FrameCounters c;
  EXPECT_EQ(c.incomplete(), 0);
  EXPECT_EQ(c.dropped(), 0);
  c = FrameCounters{100, 1, 2, 3, 4, 5, 6, 7, 10, 20, 30, 40, 9, 50};
  EXPECT_EQ(c.incomplete(), 28);
  EXPECT_EQ(c.dropped(), 150);
}

TEST(Describe, TargetsAndErrors) {
  const CaptureTarget w{CaptureTarget::Kind::window,
                        4711u,
                        1u,
                        3,
                        "Safari",
                        std::nullopt,
                        "An extremely long window title that goes on and on",
                        Rect{100.4, 50.6, 1280, 800},
                        2.0};
  EXPECT_EQ(describe(w),
            "window 4711 Safari \"An extremely long window title that goes\" 1280x800 pt @100,51 on disp_1 \u00d72.0");
  auto noID = w;
  noID.windowID.reset();
  noID.title = "\u00e9t\u00e9";
  EXPECT_EQ(describe(noID), "window - Safari \"\u00e9t\u00e9\" 1280x800 pt @100,51 on disp_1 \u00d72.0");
  const CaptureTarget area{CaptureTarget::Kind::area,  std::nullopt, 2u, 0, "", std::nullopt, "",
                           Rect{-1001, 100, 302, 202}, 1.0};
  EXPECT_EQ(describe(area), "area  \"\" 302x202 pt @-1001,100 on disp_2 \u00d71.0");
  EXPECT_EQ(describe(ErrorInfo{"The operation couldn\u2019t be completed.", "SCStreamErrorDomain", -3801}),
            "The operation couldn\u2019t be completed. [SCStreamErrorDomain -3801]");

  // A window may name itself with line breaks: printed beside event lines, it must not forge one.
  auto forged = w;
  forged.app = "Tab\tApp";
  forged.title = "x\nSCREEN_EVENT {\"ev\":\"stop\"}\r\u0085\x7f";
  EXPECT_EQ(describe(forged),
            "window 4711 Tab\\tApp \"x\\nSCREEN_EVENT {\"ev\":\"stop\"}\\r\\x85\\x7f\" 1280x800 pt "
            "@100,51 on disp_1 \u00d72.0");
  EXPECT_EQ(describe(ErrorInfo{"line one\nline two", "Domain\r", 1}), "line one\\nline two [Domain\\r 1]");
  EXPECT_EQ(base::printable("\u00e9t\u00e9 \u2014 ok"), "\u00e9t\u00e9 \u2014 ok") << "other characters stay";
}

TEST(ScreenPermission, ReportsWithoutPromptingAndRequestsOnlyWhenAsked) {
  using platform::privacy::Permission;
  platform::privacy::SimPermissionProbe probe;
  ScreenPermission permission(probe);
  EXPECT_EQ(permission.report(),
            (ScreenPermission::Report{ScreenPermission::State::notGranted, ScreenPermission::State::notGranted}));
  probe.setGranted(Permission::screenRecording, true);
  EXPECT_EQ(permission.report(),
            (ScreenPermission::Report{ScreenPermission::State::granted, ScreenPermission::State::notGranted}));
  EXPECT_EQ(permission.screenRecording(), ScreenPermission::State::granted);
  EXPECT_EQ(probe.promptCount(Permission::screenRecording), 0);
  EXPECT_EQ(probe.promptCount(Permission::accessibility), 0);

  EXPECT_FALSE(permission.requestAccessibility());
  probe.setPromptAnswer(Permission::accessibility, true);
  EXPECT_TRUE(permission.requestAccessibility());
  EXPECT_EQ(probe.promptCount(Permission::accessibility), 2);
  EXPECT_EQ(permission.accessibility(), ScreenPermission::State::granted);
  EXPECT_TRUE(permission.requestScreenRecording());

  EXPECT_EQ(screenPermissionState("granted"), ScreenPermission::State::granted);
  EXPECT_EQ(screenPermissionState("not-granted"), ScreenPermission::State::notGranted);
  for (const char* bad : {"not_granted", "Granted", "Not-granted", ""}) EXPECT_FALSE(screenPermissionState(bad)) << bad;
  EXPECT_EQ(rawValue(ScreenPermission::State::notGranted), "not-granted");
}

}  // namespace
}  // namespace tal::screen

#include "screen/capture/screen_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace tal::screen {
namespace {

using Kind = CaptureTarget::Kind;
namespace E = ScreenEvents;

TEST(ScreenEvents, LinesAreByteExact) {
  const MicrophoneChoice oneMatch{"USB Mic", "USB", MicrophonePick::named(2), 1};
  const MicrophoneChoice threeMatches{"USB Mic", "usb", MicrophonePick::named(0), 3};
  const MicrophoneChoice fallback{"Built-in Microphone", "Gone Mic", MicrophonePick::fallback(), 0};
  const MicrophoneChoice systemDefault{"Built-in Microphone", std::nullopt, MicrophonePick::systemDefault(), 1};
  const CameraDeviceInfo facetime{"0x8020000005ac8514", "FaceTime HD Camera", "built-in"};
  struct Case {
    const char* what;
    E::Event event;
    const char* line;
  };
  const Case cases[] = {
      {"geometry", E::geometry({Kind::window, {100.5, 200, 800, 600}, 1, 2.0, true}),
       R"(SCREEN_EVENT {"backing_scale":2.0,"display_id":1,"event":"geometry","frame":{"h":600.0,"w":800.0,"x":100.5,"y":200.0},"kind":"window","on_screen":true})"},
      {"geometry of a mirrored frame, an odd scale", E::geometry({Kind::area, {-10, 50, -1280.25, 720}, 4294967295u, 1.1, false}),
       R"(SCREEN_EVENT {"backing_scale":1.1,"display_id":4294967295,"event":"geometry","frame":{"h":720.0,"w":1280.25,"x":-1290.25,"y":50.0},"kind":"area","on_screen":false})"},
      {"target lost", E::targetLost(Kind::window, "window-closed", false),
       R"(SCREEN_EVENT {"event":"target-lost","kind":"window","reason":"window-closed","stopping":false})"},
      {"area lost", E::targetLost(Kind::area, "display-disconnected", true),
       R"(SCREEN_EVENT {"event":"target-lost","kind":"area","reason":"display-disconnected","stopping":true})"},
      {"marked", E::marked(3, -12, "2026-12-17T01:02:03.456Z"),
       R"(SCREEN_EVENT {"event":"marked","seq":3,"t_ms":-12,"t_utc":"2026-12-17T01:02:03.456Z"})"},
      {"mark failed, a slash and a quote", E::markFailed("no/hints \"layer\""),
       R"(SCREEN_EVENT {"event":"mark-failed","reason":"no\/hints \"layer\""})"},
      {"microphone with one match", E::microphone(oneMatch),
       R"(SCREEN_EVENT {"event":"microphone","fallback":false,"name":"USB Mic","requested":"USB"})"},
      {"microphone with three matches", E::microphone(threeMatches),
       R"(SCREEN_EVENT {"ambiguous":true,"event":"microphone","fallback":false,"matches":3,"name":"USB Mic","requested":"usb"})"},
      {"microphone fallen back", E::microphone(fallback),
       R"(SCREEN_EVENT {"event":"microphone","fallback":true,"name":"Built-in Microphone","requested":"Gone Mic"})"},
      {"microphone by default", E::microphone(systemDefault),
       R"(SCREEN_EVENT {"event":"microphone","fallback":false,"name":"Built-in Microphone"})"},
      {"camera recording, no device", E::camera({CameraRecorderState::Recording{}}),
       R"(SCREEN_EVENT {"event":"camera","state":"recording"})"},
      {"camera recording", E::camera({CameraRecorderState::Recording{facetime}}),
       R"(SCREEN_EVENT {"event":"camera","name":"FaceTime HD Camera","state":"recording","unique_id":"0x8020000005ac8514"})"},
      {"camera resumed", E::camera({CameraRecorderState::Resumed{facetime}}),
       R"(SCREEN_EVENT {"event":"camera","name":"FaceTime HD Camera","state":"resumed","unique_id":"0x8020000005ac8514"})"},
      {"camera lost", E::camera({CameraRecorderState::Lost{"camera-stalled"}}),
       R"(SCREEN_EVENT {"event":"camera","reason":"camera-stalled","state":"lost"})"},
      {"a control character and text that is not UTF-8", E::markFailed("a\nb\xff"),
       "SCREEN_EVENT {\"event\":\"mark-failed\",\"reason\":\"a\\nb\xEF\xBF\xBD\"}"},
      {"the tool's own events", E::Event{{"event", "level"}, {"peak", 0.25}, {"dir", "/tmp/x"}},
       R"(SCREEN_EVENT {"dir":"\/tmp\/x","event":"level","peak":0.25})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(E::line(c.event), std::optional<std::string>(c.line)) << c.what;
    // The same event twice, or built in another order, writes the same bytes.
    EXPECT_EQ(E::line(c.event), E::line(E::Event::parse(c.event.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace))))
        << c.what;
  }
}

TEST(ScreenEvents, DoublesReadBack) {
  for (const double v : {0.1, 1.0 / 3, 2.0000001, 1e-7, 123456789.123, -0.5}) {
    const auto line = E::line(E::geometry({Kind::display, {v, 0, 10, 10}, 1, v, true}));
    ASSERT_TRUE(line);
    const auto json = nlohmann::json::parse(line->substr(std::string("SCREEN_EVENT ").size()));
    EXPECT_EQ(json["frame"]["x"].get<double>(), v);
    EXPECT_EQ(json["backing_scale"].get<double>(), v);
  }
}

TEST(ScreenEvents, NoLineForWhatJSONCannotHold) {
  EXPECT_EQ(E::line(E::geometry({Kind::window, {0, 0, 10, 10}, 1, std::nan(""), true})), std::nullopt);
  EXPECT_EQ(E::line(E::geometry({Kind::window, {INFINITY, 0, 10, 10}, 1, 1, true})), std::nullopt);
  EXPECT_EQ(E::line(E::Event::array({1, 2})), std::nullopt);
  EXPECT_EQ(E::line(E::Event("geometry")), std::nullopt);
}

CaptureStdinCommand mark() {
  return {CaptureStdinCommand::Mark{}};
}
CaptureStdinCommand unknown(std::string text) {
  return {CaptureStdinCommand::Unknown{std::move(text)}};
}
CaptureStdinCommand cameraRect(double x, double y, double size, bool visible, CameraRect::Reason reason) {
  return {CaptureStdinCommand::CameraRect{{x, y, size, visible, reason}}};
}

TEST(StdinCommandReader, ReadsCommandsFromChunks) {
  using Reason = CameraRect::Reason;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<CaptureStdinCommand> commands;
  };
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "e\xCC\x81";  // 'e' and a combining acute: one character
  std::string expectedAccents;
  for (int i = 0; i < 64; ++i) expectedAccents += "e\xCC\x81";
  const Case cases[] = {
      {"mark", {"mark\n"}, {mark()}},
      {"mark over two reads", {"ma", "rk\n"}, {mark()}},
      {"the line feed alone in the second read", {"mark", "\n"}, {mark()}},
      {"CRLF", {"mark\r\n"}, {mark()}},
      {"blanks around it", {"  mark \t\n"}, {mark()}},
      {"mark and a word", {"mark x\n"}, {unknown("mark x")}},
      {"the whole trimmed line", {"  mark   x \r\n"}, {unknown("mark   x")}},
      {"two line feeds", {"\n\n"}, {}},
      {"blank lines", {" \r\n\t\n"}, {}},
      {"no line feed yet", {"mark"}, {}},
      {"several lines in one read", {"mark\nhello\nmark\n"}, {mark(), unknown("hello"), mark()}},
      {"camera-rect", {"camera-rect 0.5 0.5 0.25 true drag\n"}, {cameraRect(0.5, 0.5, 0.25, true, Reason::drag)}},
      {"several spaces", {"camera-rect   0.5  0.5 0.25    true  drag \n"},
       {cameraRect(0.5, 0.5, 0.25, true, Reason::drag)}},
      {"camera-rect over reads", {"camera-rect 0 1 ", "1 0 hid", "den\n"}, {cameraRect(0, 1, 1, false, Reason::hidden)}},
      {"x 1.5", {"camera-rect 1.5 0.5 0.25 true drag\n"}, {unknown("camera-rect 1.5 0.5 0.25 true drag")}},
      {"size 0", {"camera-rect 0.5 0.5 0 true drag\n"}, {unknown("camera-rect 0.5 0.5 0 true drag")}},
      {"visible yes", {"camera-rect 0.5 0.5 0.25 yes drag\n"}, {unknown("camera-rect 0.5 0.5 0.25 yes drag")}},
      {"four fields", {"camera-rect 0.5 0.5 0.25 true\n"}, {unknown("camera-rect 0.5 0.5 0.25 true")}},
      {"fields separated by tabs", {"camera-rect\t0.5 0.5 0.25 true drag\n"},
       {unknown("camera-rect\t0.5 0.5 0.25 true drag")}},
      {"invalid UTF-8 repaired", {"ma\xFFrk\n"}, {unknown("ma\xEF\xBF\xBDrk")}},
      {"a sequence cut between reads", {"caf\xC3", "\xA9\n"}, {unknown("caf\xC3\xA9")}},
      {"an unknown line cut to 64 characters", {std::string(100, 'a') + "\n"}, {unknown(std::string(64, 'a'))}},
      {"characters, not bytes", {accents + "\n"}, {unknown(expectedAccents)}},
  };
  for (const auto& c : cases) {
    StdinCommandReader reader;
    std::vector<CaptureStdinCommand> got;
    for (const auto& chunk : c.chunks) {
      for (auto& command : reader.feed(chunk)) got.push_back(std::move(command));
    }
    EXPECT_EQ(got, c.commands) << c.what;
  }
}

TEST(StdinCommandReader, OverLongLines) {
  // A line of exactly the limit is still a line.
  {
    StdinCommandReader reader;
    const std::string line = "mark" + std::string(StdinCommandReader::maxLineBytes - 4, ' ');
    EXPECT_EQ(reader.feed(line + "\n"), std::vector<CaptureStdinCommand>{mark()});
  }
  // One byte more: one unknown as that byte arrives, the rest of the line skipped, the next read.
  {
    StdinCommandReader reader;
    const std::string head = std::string(63, 'x') + "\xC3\xA9";  // the 64-byte cut splits the 'é'
    const std::string line = head + std::string(StdinCommandReader::maxLineBytes - head.size(), 'y');
    EXPECT_TRUE(reader.feed(line).empty());
    EXPECT_EQ(reader.buffer().size(), StdinCommandReader::maxLineBytes);
    EXPECT_EQ(reader.feed("z"), std::vector<CaptureStdinCommand>{unknown(std::string(63, 'x') + "\xEF\xBF\xBD…")});
    EXPECT_TRUE(reader.discarding());
    EXPECT_TRUE(reader.buffer().empty());
    EXPECT_TRUE(reader.feed(std::string(5000, 'w') + "mark").empty());
    EXPECT_TRUE(reader.buffer().empty());
    EXPECT_EQ(reader.feed("\nmark\n"), std::vector<CaptureStdinCommand>{mark()});
    EXPECT_FALSE(reader.discarding());
  }
  // A long line in one read, followed by commands in the same read.
  {
    StdinCommandReader reader;
    const std::string text = std::string(3000, 'q') + "\nmark\n";
    EXPECT_EQ(reader.feed(text), (std::vector<CaptureStdinCommand>{unknown(std::string(64, 'q') + "…"), mark()}));
  }
}

}  // namespace
}  // namespace tal::screen

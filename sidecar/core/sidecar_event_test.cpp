#include "sidecar/core/sidecar_event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sidecar::core {
namespace {

using E = SidecarEvent;
using State = AudioRecordingPermission::State;

TEST(SidecarEvent, DeterministicJson) {
  struct Case {
    SidecarEvent event;
    const char* json;
  };
  const Case cases[] = {
      {E::Heartbeat{3, 0}, R"({"dropped":0,"seq":3,"type":"heartbeat"})"},
      {E::Heartbeat{UINT64_MAX, UINT64_MAX},
       R"({"dropped":18446744073709551615,"seq":18446744073709551615,"type":"heartbeat"})"},
      {E::WindowBounds{7, std::nullopt}, R"({"found":false,"req_id":7,"type":"window_bounds"})"},
      {E::WindowBounds{8, Rect{-10.5, 20.25, 300.5, 0.75}},
       R"({"found":true,"height":0.75,"req_id":8,"type":"window_bounds","width":300.5,"x":-10.5,"y":20.25})"},
      {E::DisplayPower{true}, R"({"asleep":true,"type":"display_power"})"},
      {E::DeviceChanged{DeviceKind::output, {}, {}, {}, {}}, R"({"kind":"output","type":"device_changed"})"},
      {E::DeviceChanged{DeviceKind::input, "BuiltIn/Mic", "Mic", DeviceTransport::bluetoothLE, "imic"},
       R"({"data_source":"imic","device_id":"BuiltIn/Mic","device_name":"Mic","kind":"input","transport":"bluetooth_le","type":"device_changed"})"},
      {E::TapHealth{true, 42, false},
       R"({"callbacks":42,"ioproc_running":true,"output_running":false,"type":"tap_health"})"},
      {E::PermStatus{PermissionKind::systemAudio, State::denied, std::nullopt},
       R"({"state":"denied","type":"perm_status","which":"system_audio"})"},
      {E::PermStatus{PermissionKind::microphone, State::granted, "/Applications/Talvane.app/Contents/MacOS/Talvane"},
       R"({"holder":"/Applications/Talvane.app/Contents/MacOS/Talvane","state":"granted","type":"perm_status","which":"microphone"})"},
      {E::PermLost{PermissionKind::systemAudio}, R"({"type":"perm_lost","which":"system_audio"})"},
      {E::MicIdle{}, R"({"type":"mic_idle"})"},
      {E::MicIdle{"dev-1"}, R"({"device_id":"dev-1","type":"mic_idle"})"},
      {E::MicActive{-5, "Zoom", "uid", "Mic", "", false, false},
       R"({"app":"Zoom","device_id":"uid","device_name":"Mic","pid":-5,"type":"mic_active"})"},
      {E::MicActive{501, "Zoom", "uid", "Mic", "us.zoom.xos", true, true},
       R"({"app":"Zoom","bundle_id":"us.zoom.xos","device_id":"uid","device_name":"Mic","is_self":true,"pid":501,"replaces_prior":true,"type":"mic_active"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.jsonData(), c.json);
}

TEST(SidecarEvent, EncodingFailuresGiveEmptyObject) {
  // Text that is not UTF-8 cannot be encoded.
  EXPECT_EQ((SidecarEvent{E::MicIdle{std::string("\xff\xfe")}}.jsonData()), "{}");
  EXPECT_EQ(encodeDeterministicJSON(nlohmann::json{{"v", std::nan("")}}), "{}");
  EXPECT_EQ(encodeDeterministicJSON(nlohmann::json::array({1, 2})), "{}");
  EXPECT_EQ(encodeDeterministicJSON(nlohmann::json{{"z", 1}, {"a", "x/y"}, {"m", {{"b", 1}, {"a", 2}}}}),
            R"({"a":"x/y","m":{"a":2,"b":1},"z":1})");
}

TEST(SidecarEvent, DeterministicJSONOptions) {
  const nlohmann::json object{{"path", "a/b"}, {"name", std::string("x\xff")}, {"n", 2.0}};
  EXPECT_EQ(deterministicJSON(object, {}), std::nullopt);
  EXPECT_EQ(deterministicJSON(object, {.escapeSlashes = false, .repairUTF8 = true}),
            "{\"n\":2.0,\"name\":\"x\xEF\xBF\xBD\",\"path\":\"a/b\"}");
  EXPECT_EQ(deterministicJSON(object, {.escapeSlashes = true, .repairUTF8 = true}),
            "{\"n\":2.0,\"name\":\"x\xEF\xBF\xBD\",\"path\":\"a\\/b\"}");
  EXPECT_EQ(deterministicJSON(nlohmann::json{{"v", INFINITY}}, {.escapeSlashes = true, .repairUTF8 = true}),
            std::nullopt);
}

TEST(SidecarEvent, TransportCodes) {
  struct Case {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"bltn", "built_in"},
      {"grup", "aggregate"},
      {"virt", "virtual"},
      {"pci ", "pci"},
      {"usb ", "usb"},
      {"1394", "firewire"},
      {"blue", "bluetooth"},
      {"blea", "bluetooth_le"},
      {"hdmi", "hdmi"},
      {"dprt", "displayport"},
      {"airp", "airplay"},
      {"eavb", "avb"},
      {"thun", "thunderbolt"},
      {"ccwd", "continuity_capture"},
      {"ccwl", "continuity_capture"},
      {"zzzz", "unknown"},
  };
  for (const auto& c : cases) {
    const uint32_t code = (uint32_t(uint8_t(c.code[0])) << 24) | (uint32_t(uint8_t(c.code[1])) << 16) |
                          (uint32_t(uint8_t(c.code[2])) << 8) | uint32_t(uint8_t(c.code[3]));
    EXPECT_EQ(text(deviceTransportFromCode(code)), c.text) << c.code;
  }
  EXPECT_EQ(deviceTransportFromCode(0), DeviceTransport::unknown);
  for (const auto t : kAllDeviceTransports) EXPECT_EQ(deviceTransportFromText(text(t)), t);
  EXPECT_EQ(deviceTransportFromText("USB"), std::nullopt);
  EXPECT_EQ(deviceKindFromText("input"), DeviceKind::input);
  EXPECT_EQ(deviceKindFromText("inputs"), std::nullopt);
  EXPECT_EQ(permissionKindFromText("system_audio"), PermissionKind::systemAudio);
  EXPECT_EQ(permissionKindFromText("systemAudio"), std::nullopt);
}

TEST(SidecarEvent, Equality) {
  EXPECT_EQ(SidecarEvent(E::Heartbeat{1, 2}), SidecarEvent(E::Heartbeat{1, 2}));
  EXPECT_NE(SidecarEvent(E::Heartbeat{1, 2}), SidecarEvent(E::Heartbeat{1, 3}));
  EXPECT_NE(SidecarEvent(E::MicIdle{}), SidecarEvent(E::DisplayPower{false}));
}

}  // namespace
}  // namespace sidecar::core

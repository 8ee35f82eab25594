#include "sidecar/core/sidecar_event.h"

#include <nlohmann/json.hpp>

namespace sidecar::core {
namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool allFinite(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view text(DeviceKind kind) {
  return kind == DeviceKind::input ? "input" : "output";
}

std::string_view text(PermissionKind kind) {
  return kind == PermissionKind::microphone ? "microphone" : "system_audio";
}

std::string_view text(DeviceTransport t) {
  switch (t) {
    case DeviceTransport::builtIn:
      return "built_in";
    case DeviceTransport::aggregate:
      return "aggregate";
    case DeviceTransport::virtual_:
      return "virtual";
    case DeviceTransport::pci:
      return "pci";
    case DeviceTransport::usb:
      return "usb";
    case DeviceTransport::firewire:
      return "firewire";
    case DeviceTransport::bluetooth:
      return "bluetooth";
    case DeviceTransport::bluetoothLE:
      return "bluetooth_le";
    case DeviceTransport::hdmi:
      return "hdmi";
    case DeviceTransport::displayPort:
      return "displayport";
    case DeviceTransport::airPlay:
      return "airplay";
    case DeviceTransport::avb:
      return "avb";
    case DeviceTransport::thunderbolt:
      return "thunderbolt";
    case DeviceTransport::continuityCapture:
      return "continuity_capture";
    case DeviceTransport::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<DeviceKind> deviceKindFromText(std::string_view t) {
  if (t == "input") return DeviceKind::input;
  if (t == "output") return DeviceKind::output;
  return std::nullopt;
}

std::optional<PermissionKind> permissionKindFromText(std::string_view t) {
  if (t == "microphone") return PermissionKind::microphone;
  if (t == "system_audio") return PermissionKind::systemAudio;
  return std::nullopt;
}

std::optional<DeviceTransport> deviceTransportFromText(std::string_view t) {
  for (const DeviceTransport d : kAllDeviceTransports) {
    if (text(d) == t) return d;
  }
  return std::nullopt;
}

DeviceTransport deviceTransportFromCode(uint32_t code) {
  switch (code) {
    case fourcc("bltn"):
      return DeviceTransport::builtIn;
    case fourcc("grup"):
      return DeviceTransport::aggregate;
    case fourcc("virt"):
      return DeviceTransport::virtual_;
    case fourcc("pci "):
      return DeviceTransport::pci;
    case fourcc("usb "):
      return DeviceTransport::usb;
    case fourcc("1394"):
      return DeviceTransport::firewire;
    case fourcc("blue"):
      return DeviceTransport::bluetooth;
    case fourcc("blea"):
      return DeviceTransport::bluetoothLE;
    case fourcc("hdmi"):
      return DeviceTransport::hdmi;
    case fourcc("dprt"):
      return DeviceTransport::displayPort;
    case fourcc("airp"):
      return DeviceTransport::airPlay;
    case fourcc("eavb"):
      return DeviceTransport::avb;
    case fourcc("thun"):
      return DeviceTransport::thunderbolt;
    case fourcc("ccwd"):
    case fourcc("ccwl"):
      return DeviceTransport::continuityCapture;
    default:
      return DeviceTransport::unknown;
  }
}

nlohmann::json SidecarEvent::jsonObject() const {
  using J = nlohmann::json;
  J o = J::object();
  std::visit(Overloaded{
                 [&](const MicActive& e) {
                   o["type"] = "mic_active";
                   o["pid"] = e.pid;
                   o["app"] = e.app;
                   o["device_id"] = e.deviceID;
                   o["device_name"] = e.deviceName;
                   if (e.bundleID && !e.bundleID->empty()) o["bundle_id"] = *e.bundleID;
                   if (e.isSelf) o["is_self"] = true;
                   if (e.replacesPrior) o["replaces_prior"] = true;
                 },
                 [&](const MicIdle& e) {
                   o["type"] = "mic_idle";
                   if (e.deviceID) o["device_id"] = *e.deviceID;
                 },
                 [&](const DeviceChanged& e) {
                   o["type"] = "device_changed";
                   o["kind"] = text(e.kind);
                   if (e.deviceID) o["device_id"] = *e.deviceID;
                   if (e.deviceName) o["device_name"] = *e.deviceName;
                   if (e.transport) o["transport"] = text(*e.transport);
                   if (e.dataSource) o["data_source"] = *e.dataSource;
                 },
                 [&](const PermLost& e) {
                   o["type"] = "perm_lost";
                   o["which"] = text(e.which);
                 },
                 [&](const PermStatus& e) {
                   o["type"] = "perm_status";
                   o["which"] = text(e.which);
                   o["state"] = text(e.state);
                   if (e.holder) o["holder"] = *e.holder;
                 },
                 [&](const DisplayPower& e) {
                   o["type"] = "display_power";
                   o["asleep"] = e.asleep;
                 },
                 [&](const Heartbeat& e) {
                   o["type"] = "heartbeat";
                   o["seq"] = e.seq;
                   o["dropped"] = e.dropped;
                 },
                 [&](const TapHealth& e) {
                   o["type"] = "tap_health";
                   o["ioproc_running"] = e.ioprocRunning;
                   o["callbacks"] = e.callbacks;
                   o["output_running"] = e.outputRunning;
                 },
                 [&](const WindowBounds& e) {
                   o["type"] = "window_bounds";
                   o["req_id"] = e.reqID;
                   o["found"] = e.bounds.has_value();
                   if (e.bounds) {
                     o["x"] = e.bounds->x;
                     o["y"] = e.bounds->y;
                     o["width"] = e.bounds->width;
                     o["height"] = e.bounds->height;
                   }
                 },
             },
             value_);
  return o;
}

std::string SidecarEvent::jsonData() const {
  return encodeDeterministicJSON(jsonObject());
}

std::string encodeDeterministicJSON(const nlohmann::json& object) {
  return deterministicJSON(object, {}).value_or("{}");
}

std::optional<std::string> deterministicJSON(const nlohmann::json& object, const DeterministicJSONOptions& options) {
  if (!object.is_object() || !allFinite(object)) return std::nullopt;
  std::string out;
  try {
    // nlohmann keeps object keys in a sorted map and never escapes '/'.
    out = object.dump(-1, ' ', false,
                      options.repairUTF8 ? nlohmann::json::error_handler_t::replace
                                         : nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!options.escapeSlashes || out.find('/') == std::string::npos) return out;
  // Outside strings the compact form has no '/', and no multi-byte UTF-8 sequence holds the byte.
  std::string escaped;
  escaped.reserve(out.size() + 8);
  for (const char c : out) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace sidecar::core

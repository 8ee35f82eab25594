#pragma once
// The audio hardware as a PulseAudio-compatible sound server shows it (PulseAudio itself, or
// pipewire-pulse). Sinks are output devices, sources that are not monitors input devices, and every
// distinct client process a process object. Reads answer from a model kept current by the server's
// change events, except an input device's mute and volume, which are asked of the server at each
// read (callers record them to give them back later); listeners run after the model changed. A lost server reads as no devices until
// one answers again. A tap sink whose owner died is cleared when the backend first reaches a server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_hal.h"

namespace platform::audio {

// What a sink or source tells of its hardware, and how that reads as a transport type and a data
// source: the bus (pci, usb, ...), its active port's type (a pa_device_port_type) and name, and the
// module that made it.
struct PulseDeviceTraits {
  bool source = false;
  std::string bus;
  std::optional<uint32_t> portType;
  std::string portName;
  std::string module;
};
// 0 when nothing tells.
uint32_t transportOf(const PulseDeviceTraits& device);
std::optional<uint32_t> dataSourceOf(const PulseDeviceTraits& device);

class PulseAudioHal final : public AudioHal {
 public:
  struct Options {
    // The server to use; by default libpulse picks one (PULSE_SERVER, client.conf, the user's socket).
    std::optional<std::string> server;
    std::string applicationName = "talvane";
    // How long the constructor waits for a first complete model; a slower server still joins later.
    int64_t startTimeoutNanos = 5'000'000'000;
    // Pause before the first new connection attempt once no server answers; it doubles with each
    // failed attempt up to the longest pause, and starts over once a server answers.
    int64_t reconnectDelayNanos = 200'000'000;
    int64_t longestReconnectDelayNanos = 3'200'000'000;
  };

  PulseAudioHal();
  explicit PulseAudioHal(Options options);
  ~PulseAudioHal() override;
  PulseAudioHal(const PulseAudioHal&) = delete;
  PulseAudioHal& operator=(const PulseAudioHal&) = delete;

  // True while connected to a server and the model reflects it.
  bool connected() const;

  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                               uint32_t& outSize) override;
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::span<const std::byte> qualifier,
                           uint32_t& ioSize, void* outData) override;
  OSStatus getPropertyString(ObjectID object, const PropertyAddress& address, std::optional<std::string>& out) override;
  // Settable: an input device's mute ('mute') and volume scalar ('volm') on the input scope's main
  // element; the volume is the channels' average, capped at 1, and a write sets every channel.
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size, const void* data) override;
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address, bool& outSettable) override;
  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address, tal::base::SerialQueue& queue,
                               ListenerBlock block, ListenerID& outID) override;
  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) override;
  OSStatus createProcessTap(const TapDescription& description, ObjectID& outTap) override;
  OSStatus destroyProcessTap(ObjectID tap) override;
  OSStatus createAggregateDevice(const AggregateDescription& description, ObjectID& outDevice) override;
  OSStatus destroyAggregateDevice(ObjectID device) override;
  // Procedures of a device run on the backend's own thread, with host times on CLOCK_MONOTONIC;
  // they must not call deviceStop or destroyIOProcID themselves.
  OSStatus createIOProcID(ObjectID device, IOBlock block, IOProcID& outID) override;
  // A procedure on an input device that records 16-bit mono at `rate` instead of the device's own
  // float32 shape (the server converts); its input time is CLOCK_MONOTONIC at delivery less the
  // stream's latency. Started, stopped and destroyed like any other.
  OSStatus createInt16RecordingIOProcID(ObjectID device, uint32_t rate, IOBlock block, IOProcID& outID);
  OSStatus destroyIOProcID(ObjectID device, IOProcID id) override;
  OSStatus deviceStart(ObjectID device, IOProcID id) override;
  OSStatus deviceStop(ObjectID device, IOProcID id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio

#pragma once
// Frames on the helper's standard output: one byte of type, a 32-bit little-endian payload
// length, the payload. FrameWriter is the one object through which every thread writes them.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pontiq/core/events.h"
#include "pontiq/core/json.h"

namespace pontiq::core {

enum class FrameType : uint8_t { event = 2, log = 3 };
std::optional<FrameType> frameType(uint8_t raw);

inline constexpr size_t maxFramePayloadBytes = 1'048'576;

std::vector<uint8_t> encodeFrame(FrameType type, std::string_view payload);

// The compact, key-sorted serialisation of an object; "{}" when it cannot be serialised.
std::string encodeDeterministicJSON(const Json::Object& object);
std::string encodeDeterministicJSON(const Json& value);

// Never throws and never reports a failure: after the first failed write it drops every frame.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void writeEvent(const RoomEvent& event);
  // Ready-made JSON: one event frame, or a log line instead when it is over the payload limit.
  void writeEventJSON(std::string_view json);
  // One log frame, cut to the payload limit at a UTF-8 character boundary.
  void writeLog(std::string_view text);
  bool isBroken() const;

 private:
  void write(FrameType type, std::string_view payload);

  const int fd_;
  mutable std::mutex lock_;
  bool broken_ = false;
};

}  // namespace pontiq::core

#pragma once
// The sidecar's one writer of binary frames on standard output: one byte of type, a 32-bit
// little-endian payload length, the payload. Any thread may write; frames never interleave.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sidecar/core/sidecar_event.h"

namespace sidecar::core {

enum class FrameType : uint8_t { pcm = 1, event = 2, log = 3 };

std::optional<FrameType> frameTypeFromRaw(uint8_t raw);

inline constexpr size_t maxFramePayloadBytes = 1'048'576;
inline constexpr uint32_t PCM_SAMPLE_RATE = 48'000;

std::vector<uint8_t> encodeFrame(FrameType type, std::span<const uint8_t> payload);
std::vector<uint8_t> encodePcmPayload(uint64_t timestampNs, std::span<const int16_t> samples);

// The longest prefix of `text` within `maxBytes` that ends on a UTF-8 character boundary.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);

class FrameWriter {
 public:
  // The system call that writes bytes; tests substitute one to interrupt or count writes.
  using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);

  // Does not open, close or check the descriptor.
  explicit FrameWriter(int fileDescriptor, WriteFn write = nullptr);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void writePCM(uint64_t timestampNs, std::span<const int16_t> samples);
  void writeEvent(const SidecarEvent& event);
  // Already encoded JSON bytes, sent unchanged.
  void writeEventJSON(std::span<const uint8_t> json);
  void writeEventJSON(std::string_view json);
  // Cut to the payload limit, never in the middle of a character.
  void writeLog(std::string_view text);
  // A last word before the process ends: written unless another frame holds the output or the
  // output cannot take it now; never waits. Answers whether it went out.
  bool writeLogIfFree(std::string_view text);
  bool isBroken() const { return broken_.load(); }

 private:
  void writeFrame(FrameType type, std::span<const uint8_t> payload);
  bool writeAll(const uint8_t* data, size_t size);

  int fd_;
  WriteFn write_;
  std::mutex lock_;
  std::atomic<bool> broken_{false};
};

}  // namespace sidecar::core

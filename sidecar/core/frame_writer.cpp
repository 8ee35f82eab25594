#include "sidecar/core/frame_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sidecar::core {

std::optional<FrameType> frameTypeFromRaw(uint8_t raw) {
  if (raw >= 1 && raw <= 3) return static_cast<FrameType>(raw);
  return std::nullopt;
}

std::vector<uint8_t> encodeFrame(FrameType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<uint8_t>(type));
  const auto len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encodePcmPayload(uint64_t timestampNs, std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  out.reserve(8 + 2 * samples.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(timestampNs >> (8 * i)));
  for (const int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back off over continuation bytes so the first excluded byte starts a character. A character
  // has at most three of them: a longer run is not UTF-8, and cutting it anywhere loses nothing.
  while (cut > 0 && maxBytes - cut < 3 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  if ((static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut = maxBytes;
  return text.substr(0, cut);
}

FrameWriter::FrameWriter(int fileDescriptor, WriteFn write)
    : fd_(fileDescriptor), write_(write != nullptr ? write : &::write) {}

void FrameWriter::writePCM(uint64_t timestampNs, std::span<const int16_t> samples) {
  const auto payload = encodePcmPayload(timestampNs, samples);
  writeFrame(FrameType::pcm, payload);
}

void FrameWriter::writeEvent(const SidecarEvent& event) {
  writeEventJSON(std::string_view(event.jsonData()));
}

void FrameWriter::writeEventJSON(std::span<const uint8_t> json) {
  writeFrame(FrameType::event, json);
}

void FrameWriter::writeEventJSON(std::string_view json) {
  writeFrame(FrameType::event, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

void FrameWriter::writeLog(std::string_view text) {
  const std::string_view cut = cutUtf8(text, maxFramePayloadBytes);
  writeFrame(FrameType::log, {reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
}

bool FrameWriter::writeLogIfFree(std::string_view text) {
  // Short enough that an output with room for a write takes it whole.
  const std::string_view cut = cutUtf8(text, 1024);
  if (broken_.load()) return false;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  const auto frame = encodeFrame(FrameType::log, {reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
  if (!writeAll(frame.data(), frame.size())) {
    broken_.store(true);
    return false;
  }
  return true;
}

void FrameWriter::writeFrame(FrameType type, std::span<const uint8_t> payload) {
  // The parent's reader trusts the limit: a frame above it is never emitted.
  if (payload.size() > maxFramePayloadBytes) return;
  if (broken_.load()) return;
  const auto frame = encodeFrame(type, payload);
  std::lock_guard guard(lock_);
  if (!writeAll(frame.data(), frame.size())) broken_.store(true);
}

bool FrameWriter::writeAll(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    const ssize_t n = write_(fd_, data + offset, size - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor whose reader is slow: wait until it takes bytes again rather
      // than falling silent. A closed reader wakes the poll and the next write fails for good.
      pollfd p{fd_, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace sidecar::core

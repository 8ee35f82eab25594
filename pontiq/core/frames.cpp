#include "pontiq/core/frames.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "pontiq/core/unicode.h"

namespace pontiq::core {

std::optional<FrameType> frameType(uint8_t raw) {
  if (raw == 2 || raw == 3) return static_cast<FrameType>(raw);
  return std::nullopt;
}

std::vector<uint8_t> encodeFrame(FrameType type, std::string_view payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 5);
  out.push_back(static_cast<uint8_t>(type));
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string encodeDeterministicJSON(const Json& value) {
  auto s = serializeJson(value);
  return s ? std::move(*s) : std::string("{}");
}

std::string encodeDeterministicJSON(const Json::Object& object) {
  return encodeDeterministicJSON(Json(object));
}

void FrameWriter::writeEvent(const RoomEvent& event) {
  writeEventJSON(encodeDeterministicJSON(jsonObject(event)));
}

void FrameWriter::writeEventJSON(std::string_view json) {
  if (json.size() <= maxFramePayloadBytes) {
    write(FrameType::event, json);
    return;
  }
  write(FrameType::log, fmt::format("room_link.event_dropped reason=oversized bytes={}", json.size()));
}

void FrameWriter::writeLog(std::string_view text) {
  write(FrameType::log, cutAtScalarBoundary(text, maxFramePayloadBytes));
}

bool FrameWriter::isBroken() const {
  std::lock_guard g(lock_);
  return broken_;
}

void FrameWriter::write(FrameType type, std::string_view payload) {
  const std::vector<uint8_t> frame = encodeFrame(type, payload);
  std::lock_guard g(lock_);
  if (broken_) return;
  size_t off = 0;
  while (off < frame.size()) {
    const ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may hand us a non-blocking pipe: wait until it drains instead of going quiet.
      pollfd p{fd_, POLLOUT, 0};
      const int rc = ::poll(&p, 1, -1);
      if (rc >= 0 || errno == EINTR) continue;
    }
    broken_ = true;
    return;
  }
}

}  // namespace pontiq::core

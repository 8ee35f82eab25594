#pragma once
// Messages on the signalling WebSocket: one compact JSON object per text frame, {"t":tag,field:text}.
// Binary payloads ride in the "b" field as unpadded URL-safe base64.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talpontiq::session::signal {

// Longest frame text the reader looks at; a longer one is refused before parsing.
inline constexpr size_t kMaxFrameBytes = 32768;
// Longest "b" text that decode accepts (3072 bytes of payload).
inline constexpr size_t kMaxPayloadText = 4096;

struct SignalError {
  enum class Kind : uint8_t { TooLarge, Malformed };
  Kind kind;

  static constexpr SignalError too_large() { return {Kind::TooLarge}; }
  static constexpr SignalError malformed() { return {Kind::Malformed}; }
  friend bool operator==(const SignalError&, const SignalError&) = default;
};

std::string describe(const SignalError& e);
std::ostream& operator<<(std::ostream& os, const SignalError& e);

class Signal {
 public:
  enum class Kind : uint8_t { Hello, Welcome, Offer, Answer, Error };

  Signal(Kind kind, std::string field) : kind_(kind), field_(std::move(field)) {}

  // The field holds the "b" text for hello, welcome and error, the SDP text for offer and answer.
  static Signal hello(std::string b) { return {Kind::Hello, std::move(b)}; }
  static Signal welcome(std::string b) { return {Kind::Welcome, std::move(b)}; }
  static Signal offer(std::string sdp) { return {Kind::Offer, std::move(sdp)}; }
  static Signal answer(std::string sdp) { return {Kind::Answer, std::move(sdp)}; }
  static Signal error(std::string b) { return {Kind::Error, std::move(b)}; }

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  std::string take_field() && { return std::move(field_); }

  // The tag word ("hello", ...) and the name of the field this kind carries ("b" or "sdp").
  static std::string_view tag_word(Kind k);
  static std::string_view field_name(Kind k);

  std::string to_json() const;
  static std::expected<Signal, SignalError> from_json(std::string_view text);

  friend bool operator==(const Signal&, const Signal&) = default;

 private:
  Kind kind_;
  std::string field_;
};

std::ostream& operator<<(std::ostream& os, const Signal& s);

// Unpadded URL-safe base64 of bytes, for a "b" field.
std::string encode(std::span<const uint8_t> bytes);
// Strict reverse of encode: only the one canonical text of each byte string is accepted.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace talpontiq::session::signal

#include "protocol/session/signal.h"

#include <array>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.h"

namespace talpontiq::session::signal {

namespace {

constexpr std::array<Signal::Kind, 5> kKinds{Signal::Kind::Hello, Signal::Kind::Welcome, Signal::Kind::Offer,
                                             Signal::Kind::Answer, Signal::Kind::Error};

// Accepts exactly one flat object whose members are strings named "t", "b" or "sdp", each at most
// once; anything else stops the parse, so nothing beyond the first wrong token is read or kept.
class FrameSax {
 public:
  using json = nlohmann::json;

  std::optional<std::string> t, b, sdp;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t) { return false; }
  bool number_unsigned(json::number_unsigned_t) { return false; }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }

  bool start_object(std::size_t) {
    if (opened_) return false;
    opened_ = true;
    return true;
  }
  bool end_object() { return true; }

  bool key(json::string_t& k) {
    if (k == "t") {
      slot_ = &t;
    } else if (k == "b") {
      slot_ = &b;
    } else if (k == "sdp") {
      slot_ = &sdp;
    } else {
      return false;
    }
    return !slot_->has_value();
  }

  bool string(json::string_t& v) {
    if (slot_ == nullptr) return false;  // a bare string at the top level
    *slot_ = std::move(v);
    slot_ = nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool opened_ = false;
  std::optional<std::string>* slot_ = nullptr;
};

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return r;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

}  // namespace

std::string describe(const SignalError& e) {
  switch (e.kind) {
    case SignalError::Kind::TooLarge:
      return fmt::format("signaling frame is longer than {} bytes", kMaxFrameBytes);
    case SignalError::Kind::Malformed:
      break;
  }
  return "malformed signaling frame";
}

std::ostream& operator<<(std::ostream& os, const SignalError& e) {
  return os << describe(e);
}

std::string_view Signal::tag_word(Kind k) {
  switch (k) {
    case Kind::Hello:
      return "hello";
    case Kind::Welcome:
      return "welcome";
    case Kind::Offer:
      return "offer";
    case Kind::Answer:
      return "answer";
    case Kind::Error:
      break;
  }
  return "error";
}

std::string_view Signal::field_name(Kind k) {
  return (k == Kind::Offer || k == Kind::Answer) ? "sdp" : "b";
}

std::string Signal::to_json() const {
  std::string out;
  out.reserve(field_.size() + 32);
  out += "{\"t\":";
  tal::base::appendJsonString(out, tag_word(kind_));
  out.push_back(',');
  tal::base::appendJsonString(out, field_name(kind_));
  out.push_back(':');
  tal::base::appendJsonString(out, field_);
  out.push_back('}');
  return out;
}

std::expected<Signal, SignalError> Signal::from_json(std::string_view text) {
  if (text.size() > kMaxFrameBytes) return std::unexpected(SignalError::too_large());
  // JSON never holds a raw NUL, and the parser would take one for the end of the text; it would
  // also skip a leading byte-order mark, which is not white space.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(SignalError::malformed());
  }
  FrameSax sax;
  try {
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::unexpected(SignalError::malformed());
  } catch (const std::exception&) {
    return std::unexpected(SignalError::malformed());
  }
  if (!sax.t) return std::unexpected(SignalError::malformed());
  for (const Kind k : kKinds) {
    if (*sax.t != tag_word(k)) continue;
    const bool wants_sdp = field_name(k) == "sdp";
    auto& mine = wants_sdp ? sax.sdp : sax.b;
    const auto& other = wants_sdp ? sax.b : sax.sdp;
    if (!mine || other) return std::unexpected(SignalError::malformed());
    return Signal(k, std::move(*mine));
  }
  return std::unexpected(SignalError::malformed());
}

std::ostream& operator<<(std::ostream& os, const Signal& s) {
  return os << "Signal(" << Signal::tag_word(s.kind()) << ", " << s.field().size() << " chars)";
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() > kMaxPayloadText) return std::nullopt;
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int8_t v = kReverse[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last character must be zero, or two texts would give the same bytes.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace talpontiq::session::signal

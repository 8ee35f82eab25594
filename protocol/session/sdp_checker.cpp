#include "protocol/session/sdp_checker.h"

#include <algorithm>

namespace talpontiq::session::sdp {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kFingerprint = "fingerprint";

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

bool icontains(std::string_view hay, std::string_view lower_needle) {
  if (hay.size() < lower_needle.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, lower_needle.size()), lower_needle)) return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal value of an all-digit token, saturating well above any limit we compare with.
uint32_t decimal_value(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) {
    v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 1'000'000);
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at every single separator; empty pieces count.
template <typename F>
void split(std::string_view s, char sep, F&& each) {
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      each(s.substr(start));
      return;
    }
    each(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<Direction> direction_word(std::string_view v) {
  if (v == "sendrecv") return Direction::SendRecv;
  if (v == "sendonly") return Direction::SendOnly;
  if (v == "recvonly") return Direction::RecvOnly;
  if (v == "inactive") return Direction::Inactive;
  return std::nullopt;
}

class Checker {
 public:
  std::optional<Problem> line(std::string_view l) {
    if (l.find_first_of(kCrlf) != std::string_view::npos) return Problem::BadLine;
    if (l.size() < 2 || l[0] < 'a' || l[0] > 'z' || l[1] != '=') return Problem::BadLine;
    const std::string_view value = l.substr(2);
    if (l[0] == 'a') return attribute(value);
    if (l[0] == 'm') return media(value);
    return std::nullopt;
  }

  std::expected<Summary, Problem> finish() && {
    if (summary_.fingerprints.empty()) return std::unexpected(Problem::NoFingerprint);
    return std::move(summary_);
  }

 private:
  std::optional<Problem> attribute(std::string_view v) {
    if (v.size() >= kFingerprint.size() && iequals(v.substr(0, kFingerprint.size()), kFingerprint)) {
      return fingerprint(v.substr(kFingerprint.size()));
    }
    if (icontains(v, kFingerprint)) return Problem::BadLine;
    if (const auto d = direction_word(v)) {
      if (!current_) return std::nullopt;
      auto& section = summary_.sections[*current_];
      if (section.direction) return Problem::RepeatedDirection;
      section.direction = d;
    }
    return std::nullopt;
  }

  // `rest` is what follows the attribute name.
  std::optional<Problem> fingerprint(std::string_view rest) {
    if (rest.empty() || rest[0] != ':') return Problem::BadFingerprint;
    rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return Problem::BadFingerprint;
    if (rest.substr(0, space) != "sha-256") return Problem::WrongHash;
    Sha256 fp{};
    size_t parts = 0;
    bool ok = true;
    split(rest.substr(space + 1), ':', [&](std::string_view part) {
      if (!ok) return;
      if (parts >= fp.size() || part.size() != 2) {
        ok = false;
        return;
      }
      const int hi = hex_value(part[0]);
      const int lo = hex_value(part[1]);
      if (hi < 0 || lo < 0) {
        ok = false;
        return;
      }
      fp[parts++] = static_cast<uint8_t>(hi * 16 + lo);
    });
    if (!ok || parts != fp.size()) return Problem::BadFingerprint;
    summary_.fingerprints.push_back(fp);
    return std::nullopt;
  }

  std::optional<Problem> media(std::string_view v) {
    std::string_view media, port, protocol;
    size_t count = 0;
    bool formats_ok = true;
    std::string_view first_format;
    split(v, ' ', [&](std::string_view token) {
      switch (count++) {
        case 0:
          media = token;
          break;
        case 1:
          port = token;
          break;
        case 2:
          protocol = token;
          break;
        default:
          if (count == 4) first_format = token;
          if (media == "video" || media == "audio") {
            if (!all_digits(token) || decimal_value(token) > 127) formats_ok = false;
          }
      }
    });
    if (count < 3) return Problem::BadMediaLine;
    const size_t formats = count - 3;
    if (!all_digits(port) || decimal_value(port) > 65535) return Problem::BadMediaLine;

    if (media == "video" || media == "audio") {
      if (protocol != "UDP/TLS/RTP/SAVPF" || formats == 0 || !formats_ok) {
        return Problem::BadMediaLine;
      }
      if (summary_.sections.size() >= kMaxSections) return Problem::BadMediaLine;
      summary_.sections.push_back(Section{media == "video" ? MediaKind::Video : MediaKind::Audio, std::nullopt});
      current_ = summary_.sections.size() - 1;
      return std::nullopt;
    }
    if (media == "application") {
      if (protocol != "UDP/DTLS/SCTP" || formats != 1 || first_format != "webrtc-datachannel") {
        return Problem::BadMediaLine;
      }
      if (summary_.data_channel) return Problem::BadMediaLine;
      summary_.data_channel = true;
      current_.reset();
      return std::nullopt;
    }
    return Problem::BadMediaLine;
  }

  Summary summary_;
  std::optional<size_t> current_;  // index of the audio/video section direction lines apply to
};

}  // namespace

std::string_view describe(Problem p) {
  switch (p) {
    case Problem::TooLarge:
      return "sdp is too large";
    case Problem::NotPrintable:
      return "sdp is not printable ascii with CRLF line ends";
    case Problem::BadLine:
      return "malformed sdp line";
    case Problem::BadMediaLine:
      return "unsupported, repeated or malformed m-line";
    case Problem::RepeatedDirection:
      return "repeated direction attribute";
    case Problem::NoFingerprint:
      return "no fingerprint attribute";
    case Problem::WrongHash:
      return "fingerprint is not sha-256";
    case Problem::BadFingerprint:
      break;
  }
  return "malformed fingerprint";
}

std::ostream& operator<<(std::ostream& os, Problem p) {
  return os << describe(p);
}

std::string_view to_string(MediaKind k) {
  return k == MediaKind::Video ? "video" : "audio";
}

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      break;
  }
  return "inactive";
}

std::expected<Summary, Problem> summarize(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxSdpBytes) return std::unexpected(Problem::TooLarge);
  for (const uint8_t b : bytes) {
    if (b != '\r' && b != '\n' && (b < 0x20 || b > 0x7e)) {
      return std::unexpected(Problem::NotPrintable);
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.size() < 2 || !text.ends_with(kCrlf)) return std::unexpected(Problem::BadLine);

  Checker checker;
  std::string_view rest = text.substr(0, text.size() - kCrlf.size());
  while (true) {
    const size_t at = rest.find(kCrlf);
    const std::string_view l = rest.substr(0, at);
    if (const auto problem = checker.line(l)) return std::unexpected(*problem);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kCrlf.size());
  }
  return std::move(checker).finish();
}

std::expected<Summary, Problem> summarize(std::string_view text) {
  return summarize(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace talpontiq::session::sdp

#include "protocol/rtc/sdp/sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace talpontiq::rtc::sdp {

std::string_view toString(MediaType t) {
  switch (t) {
    case MediaType::Audio:
      return "audio";
    case MediaType::Video:
      return "video";
    case MediaType::Application:
      return "application";
  }
  return "application";
}

std::string_view toString(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "inactive";
}

std::string_view toString(Setup s) {
  switch (s) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
  }
  return "actpass";
}

Direction reverse(Direction d) {
  switch (d) {
    case Direction::SendOnly:
      return Direction::RecvOnly;
    case Direction::RecvOnly:
      return Direction::SendOnly;
    default:
      return d;
  }
}

const RtpFormat* MediaSection::format(uint8_t payloadType) const {
  for (const auto& f : rtpFormats)
    if (f.payloadType == payloadType) return &f;
  return nullptr;
}

std::string describe(const ParseError& e) {
  std::string_view what;
  switch (e.kind) {
    case ParseErrorKind::TooLarge:
      what = "the session description is too large";
      break;
    case ParseErrorKind::BadCharacter:
      what = "the session description holds a character outside printable ascii";
      break;
    case ParseErrorKind::BadLine:
      what = "malformed line";
      break;
    case ParseErrorKind::BadVersion:
      what = "the session description does not start with v=0";
      break;
    case ParseErrorKind::BadMediaLine:
      what = "malformed media line";
      break;
    case ParseErrorKind::BadAttribute:
      what = "malformed attribute";
      break;
    case ParseErrorKind::TooMany:
      what = "too many media sections, formats, candidates or sources";
      break;
  }
  if (e.line == 0) return std::string(what);
  return fmt::format("{} (line {})", what, e.line);
}

std::ostream& operator<<(std::ostream& os, const ParseError& e) {
  return os << describe(e);
}

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Splits at runs of spaces, as tolerant peers write attribute values.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::optional<Direction> directionOf(std::string_view s) {
  if (s == "sendrecv") return Direction::SendRecv;
  if (s == "sendonly") return Direction::SendOnly;
  if (s == "recvonly") return Direction::RecvOnly;
  if (s == "inactive") return Direction::Inactive;
  return std::nullopt;
}

std::optional<Setup> setupOf(std::string_view s) {
  if (s == "actpass") return Setup::ActPass;
  if (s == "active") return Setup::Active;
  if (s == "passive") return Setup::Passive;
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Fingerprint> fingerprintOf(std::string_view value) {
  const auto w = words(value);
  if (w.size() != 2) return std::nullopt;
  Fingerprint f{lower(w[0]), {}};
  const auto parts = split(w[1], ':');
  if (parts.size() > 64) return std::nullopt;
  for (auto p : parts) {
    if (p.size() != 2 || hexDigit(p[0]) < 0 || hexDigit(p[1]) < 0) return std::nullopt;
    f.bytes.push_back(static_cast<uint8_t>(hexDigit(p[0]) * 16 + hexDigit(p[1])));
  }
  return f;
}

// "foundation component transport priority address port typ type [extensions...]"
std::optional<Candidate> candidateOf(std::string_view value) {
  const auto w = words(value);
  if (w.size() < 8 || w[6] != "typ") return std::nullopt;
  Candidate c;
  c.foundation = std::string(w[0]);
  const auto component = number<uint16_t>(w[1]);
  const auto priority = number<uint32_t>(w[3]);
  const auto port = number<uint16_t>(w[5]);
  if (!component || !priority || !port || w[4].empty() || w[4].size() > 255) return std::nullopt;
  c.component = *component;
  c.transport = lower(w[2]);
  c.priority = *priority;
  c.address = std::string(w[4]);
  c.port = *port;
  c.type = std::string(w[7]);
  return c;
}

// Splits "name:value" or a bare "name".
std::pair<std::string_view, std::optional<std::string_view>> attribute(std::string_view a) {
  const auto colon = a.find(':');
  if (colon == std::string_view::npos) return {a, std::nullopt};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// Takes "<pt> rest" and gives the payload type and what follows the first space.
std::optional<std::pair<uint8_t, std::string_view>> payloadPrefixed(std::string_view v) {
  const auto space = v.find(' ');
  const auto ptText = v.substr(0, space);
  if (ptText == "*")
    return std::pair<uint8_t, std::string_view>{255, space == std::string_view::npos ? "" : v.substr(space + 1)};
  const auto pt = number<unsigned>(ptText);
  if (!pt || *pt > 127) return std::nullopt;
  return std::pair<uint8_t, std::string_view>{static_cast<uint8_t>(*pt),
                                              space == std::string_view::npos ? "" : v.substr(space + 1)};
}

class Parser {
 public:
  std::expected<SessionDescription, ParseError> run(std::string_view text) {
    if (text.size() > kMaxTextBytes) return fail(ParseErrorKind::TooLarge, 0);
    for (unsigned char c : text)
      if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7e)) return fail(ParseErrorKind::BadCharacter, 0);
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A blank line at the very end is a trailing line end some peers add.
      if (line.empty() && start >= text.size()) break;
      if (auto r = handleLine(line, number); !r) return std::unexpected(r.error());
    }
    if (!sawVersion_) return fail(ParseErrorKind::BadVersion, 0);
    return std::move(d_);
  }

 private:
  static std::unexpected<ParseError> fail(ParseErrorKind k, size_t line) {
    return std::unexpected(ParseError{k, line});
  }

  std::expected<void, ParseError> handleLine(std::string_view line, size_t n) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail(ParseErrorKind::BadLine, n);
    const char type = line[0];
    const auto value = line.substr(2);
    if (!sawVersion_) {
      if (type != 'v' || value != "0") return fail(ParseErrorKind::BadVersion, n);
      sawVersion_ = true;
      return {};
    }
    switch (type) {
      case 'o':
        return origin(value, n);
      case 'm':
        return mediaLine(value, n);
      case 'a':
        return attributeLine(value, n);
      default:
        return {};  // s=, t=, c=, b= and the rest carry nothing the engine uses
    }
  }

  std::expected<void, ParseError> origin(std::string_view value, size_t n) {
    const auto w = words(value);
    if (w.size() != 6) return fail(ParseErrorKind::BadLine, n);
    // Session ids are often larger than 64 bits in the wild; keep what fits, else zero.
    d_.sessionId = number<uint64_t>(w[1]).value_or(0);
    d_.sessionVersion = number<uint64_t>(w[2]).value_or(0);
    return {};
  }

  std::expected<void, ParseError> mediaLine(std::string_view value, size_t n) {
    if (d_.media.size() >= kMaxMediaSections) return fail(ParseErrorKind::TooMany, n);
    const auto w = words(value);
    if (w.size() < 3) return fail(ParseErrorKind::BadMediaLine, n);
    MediaSection m;
    if (w[0] == "audio")
      m.type = MediaType::Audio;
    else if (w[0] == "video")
      m.type = MediaType::Video;
    else if (w[0] == "application")
      m.type = MediaType::Application;
    else
      return fail(ParseErrorKind::BadMediaLine, n);
    // "port/count" is allowed by the grammar; the count means nothing with BUNDLE.
    const auto portText = w[1].substr(0, w[1].find('/'));
    const auto port = number<uint16_t>(portText);
    if (!port) return fail(ParseErrorKind::BadMediaLine, n);
    m.port = *port;
    m.protocol = std::string(w[2]);
    if (w.size() - 3 > kMaxFormatsPerSection) return fail(ParseErrorKind::TooMany, n);
    for (size_t i = 3; i < w.size(); ++i) {
      m.formats.emplace_back(w[i]);
      if (m.type != MediaType::Application) {
        const auto pt = number<unsigned>(w[i]);
        if (!pt || *pt > 127) return fail(ParseErrorKind::BadMediaLine, n);
        if (m.format(static_cast<uint8_t>(*pt))) continue;
        RtpFormat f;
        f.payloadType = static_cast<uint8_t>(*pt);
        m.rtpFormats.push_back(std::move(f));
      }
    }
    d_.media.push_back(std::move(m));
    return {};
  }

  std::expected<void, ParseError> attributeLine(std::string_view value, size_t n) {
    const auto [name, v] = attribute(value);
    MediaSection* m = d_.media.empty() ? nullptr : &d_.media.back();
    auto bad = [&] { return fail(ParseErrorKind::BadAttribute, n); };

    if (name == "group") {
      if (!v) return bad();
      const auto w = words(*v);
      if (!w.empty() && w[0] == "BUNDLE" && !m) {
        // Several group lines add up; together they name at most one mid per section.
        if (d_.bundle.size() + w.size() - 1 > kMaxMediaSections) return fail(ParseErrorKind::TooMany, n);
        for (size_t i = 1; i < w.size(); ++i) d_.bundle.emplace_back(w[i]);
      }
      return {};
    }
    if (name == "ice-lite") {
      if (!m) d_.iceLite = true;
      return {};
    }
    if (name == "ice-ufrag" || name == "ice-pwd") {
      if (!v || v->empty() || v->size() > 256 || v->find(' ') != std::string_view::npos) return bad();
      auto& slot = name == "ice-ufrag" ? (m ? m->iceUfrag : d_.iceUfrag) : (m ? m->icePwd : d_.icePwd);
      slot = std::string(*v);
      return {};
    }
    if (iequals(name, "fingerprint")) {
      if (!v) return bad();
      auto f = fingerprintOf(*v);
      if (!f) return bad();
      auto& list = m ? m->fingerprints : d_.fingerprints;
      if (list.size() >= 8) return fail(ParseErrorKind::TooMany, n);
      list.push_back(std::move(*f));
      return {};
    }
    if (name == "setup") {
      if (!v) return bad();
      auto s = setupOf(*v);
      // "holdconn" and unknown roles leave the role unset; the engine then refuses the section.
      if (s) (m ? m->setup : d_.setup) = *s;
      return {};
    }
    if (!m) return {};  // every other attribute matters only inside a section

    if (auto dir = directionOf(name); dir && !v) {
      m->direction = *dir;
      return {};
    }
    if (name == "mid") {
      if (!v || v->empty() || v->size() > 32 || v->find(' ') != std::string_view::npos) return bad();
      m->mid = std::string(*v);
      return {};
    }
    if (name == "rtcp-mux") {
      m->rtcpMux = true;
      return {};
    }
    if (name == "candidate") {
      if (!v) return bad();
      if (m->candidates.size() >= kMaxCandidatesPerSection) return fail(ParseErrorKind::TooMany, n);
      // A candidate we cannot read (a transport or an extension we do not know) is skipped.
      if (auto c = candidateOf(*v)) m->candidates.push_back(std::move(*c));
      return {};
    }
    if (name == "end-of-candidates") {
      m->endOfCandidates = true;
      return {};
    }
    if (name == "sctp-port") {
      auto p = v ? number<uint16_t>(*v) : std::nullopt;
      if (!p) return bad();
      m->sctpPort = *p;
      return {};
    }
    if (name == "max-message-size") {
      auto s = v ? number<uint64_t>(*v) : std::nullopt;
      if (!s) return bad();
      m->maxMessageSize = *s;
      return {};
    }
    if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
      if (!v) return bad();
      auto p = payloadPrefixed(*v);
      if (!p) return bad();
      return rtpAttribute(*m, name, p->first, p->second, n);
    }
    if (name == "ssrc") {
      if (!v) return bad();
      const auto space = v->find(' ');
      auto ssrc = number<uint32_t>(v->substr(0, space));
      if (!ssrc) return bad();
      Ssrc* s = nullptr;
      for (auto& e : m->ssrcs)
        if (e.ssrc == *ssrc) s = &e;
      if (!s) {
        if (m->ssrcs.size() >= kMaxSsrcsPerSection) return fail(ParseErrorKind::TooMany, n);
        s = &m->ssrcs.emplace_back(Ssrc{*ssrc, {}});
      }
      if (space != std::string_view::npos) {
        const auto [attr, attrValue] = attribute(v->substr(space + 1));
        if (attr == "cname" && attrValue) s->cname = std::string(attrValue->substr(0, 255));
      }
      return {};
    }
    if (name == "ssrc-group") {
      if (!v) return bad();
      const auto w = words(*v);
      if (w.empty() || w.size() > 9) return bad();
      if (m->ssrcGroups.size() >= kMaxSsrcsPerSection) return fail(ParseErrorKind::TooMany, n);
      SsrcGroup g{std::string(w[0]), {}};
      for (size_t i = 1; i < w.size(); ++i) {
        auto s = number<uint32_t>(w[i]);
        if (!s) return bad();
        g.ssrcs.push_back(*s);
      }
      m->ssrcGroups.push_back(std::move(g));
      return {};
    }
    return {};
  }

  std::expected<void, ParseError> rtpAttribute(MediaSection& m, std::string_view name, uint8_t pt,
                                               std::string_view rest, size_t n) {
    if (pt == 255) {
      // "a=rtcp-fb:* nack" applies to every format of the section.
      if (name != "rtcp-fb") return fail(ParseErrorKind::BadAttribute, n);
      for (auto& f : m.rtpFormats)
        if (f.feedback.size() < 16) f.feedback.emplace_back(rest);
      return {};
    }
    RtpFormat* f = nullptr;
    for (auto& e : m.rtpFormats)
      if (e.payloadType == pt) f = &e;
    if (!f) return {};  // a format the m-line does not list means nothing
    if (name == "rtpmap") {
      // "H264/90000" or "opus/48000/2"
      const auto parts = split(rest, '/');
      if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return fail(ParseErrorKind::BadAttribute, n);
      auto rate = number<uint32_t>(parts[1]);
      if (!rate) return fail(ParseErrorKind::BadAttribute, n);
      f->encoding = std::string(parts[0]);
      f->clockRate = *rate;
      f->channels = 0;
      if (parts.size() == 3) {
        auto ch = number<uint16_t>(parts[2]);
        if (!ch) return fail(ParseErrorKind::BadAttribute, n);
        f->channels = *ch;
      }
    } else if (name == "fmtp") {
      f->parameters = std::string(rest);
    } else if (f->feedback.size() < 16) {
      f->feedback.emplace_back(rest);
    }
    return {};
  }

  SessionDescription d_;
  bool sawVersion_ = false;
};

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace

std::expected<SessionDescription, ParseError> parse(std::string_view text) {
  return Parser().run(text);
}

std::string write(const SessionDescription& d) {
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 0.0.0.0", d.sessionId, d.sessionVersion));
  line("s=-");
  line("t=0 0");
  if (!d.bundle.empty()) line(fmt::format("a=group:BUNDLE {}", fmt::join(d.bundle, " ")));
  if (d.iceLite) line("a=ice-lite");
  for (const auto& m : d.media) {
    if (m.formats.empty())
      line(fmt::format("m={} {} {}", toString(m.type), m.port, m.protocol));
    else
      line(fmt::format("m={} {} {} {}", toString(m.type), m.port, m.protocol, fmt::join(m.formats, " ")));
    line("c=IN IP4 0.0.0.0");
    if (const auto ufrag = d.ufragOf(m)) line(fmt::format("a=ice-ufrag:{}", *ufrag));
    if (const auto pwd = d.pwdOf(m)) line(fmt::format("a=ice-pwd:{}", *pwd));
    for (const auto& f : d.fingerprintsOf(m)) line(fmt::format("a=fingerprint:{} {}", f.algorithm, hex(f.bytes)));
    if (const auto setup = d.setupOf(m)) line(fmt::format("a=setup:{}", toString(*setup)));
    if (!m.mid.empty()) line(fmt::format("a=mid:{}", m.mid));
    if (m.type == MediaType::Application) {
      if (m.sctpPort) line(fmt::format("a=sctp-port:{}", *m.sctpPort));
      if (m.maxMessageSize) line(fmt::format("a=max-message-size:{}", *m.maxMessageSize));
    } else {
      if (m.direction) line(fmt::format("a={}", toString(*m.direction)));
      if (m.rtcpMux) line("a=rtcp-mux");
      for (const auto& f : m.rtpFormats) {
        if (f.encoding.empty()) {
        } else if (f.channels)
          line(fmt::format("a=rtpmap:{} {}/{}/{}", f.payloadType, f.encoding, f.clockRate, f.channels));
        else
          line(fmt::format("a=rtpmap:{} {}/{}", f.payloadType, f.encoding, f.clockRate));
        for (const auto& fb : f.feedback) line(fmt::format("a=rtcp-fb:{} {}", f.payloadType, fb));
        if (!f.parameters.empty()) line(fmt::format("a=fmtp:{} {}", f.payloadType, f.parameters));
      }
      for (const auto& g : m.ssrcGroups) line(fmt::format("a=ssrc-group:{} {}", g.semantics, fmt::join(g.ssrcs, " ")));
      for (const auto& s : m.ssrcs)
        if (!s.cname.empty()) line(fmt::format("a=ssrc:{} cname:{}", s.ssrc, s.cname));
    }
    for (const auto& c : m.candidates)
      line(fmt::format("a=candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                       c.address, c.port, c.type));
    if (m.endOfCandidates) line("a=end-of-candidates");
  }
  return out;
}

}  // namespace talpontiq::rtc::sdp

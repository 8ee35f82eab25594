#include "protocol/client/tls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/client/detail/socket.h"
#include "protocol/client/detail/text.h"

namespace talpontiq::client::tls {
namespace {

constexpr std::string_view kPinText = "a certificate pin is 64 hex digits (the SHA-256 dovrel doctor prints)";

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::expected<CertPin, Error> CertPin::parse(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '-' && c != ':') kept.push_back(c);
  }
  CertPin pin;
  if (kept.size() != 64) return std::unexpected(Error::key(std::string(kPinText)));
  for (size_t i = 0; i < 32; ++i) {
    const int hi = detail::hex_value(kept[2 * i]);
    const int lo = detail::hex_value(kept[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error::key(std::string(kPinText)));
    pin.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return pin;
}

std::string CertPin::debug_string() const {
  std::string out = "CertPin(";
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", bytes_[i]);
  }
  return out + ")";
}

std::string PinnedCert::debug_string() const {
  return "PinnedCert { pin: " + pin.debug_string() + ", provider: OpenSSL default provider }";
}

std::expected<TlsStream, Error> connect(const rtc::SocketAddress& address, std::string_view host, const CertPin& pin,
                                        const Timeouts& timeouts, const Diag& diag) {
  const auto name = tal::tls::server_name(host);
  if (!name) return std::unexpected(Error::box_url(std::string(host) + " is not a host name"));
  auto fd = detail::connect_tcp(address, timeouts.connect, timeouts.read, timeouts.write);
  if (!fd) return std::unexpected(Error::network_errno(fd.error()));
  const PinnedCert verifier{pin};
  // The stream keeps this for any later handshake the box starts, so it holds its own copy of the sink.
  auto stream = tal::tls::handshake(*fd, *name, verifier.pin.bytes(), [diag] {
    diag.emit("pontiq.tls_refused", DiagLevel::Warn, {{"reason", "pin-mismatch"}});
  });
  if (!stream) {
    if (stream.error().failure == tal::tls::HandshakeFailure::Setup) {
      return std::unexpected(Error::http(stream.error().text));
    }
    return std::unexpected(Error::http("TLS handshake: " + stream.error().text));
  }
  return std::move(*stream);
}

std::expected<Response, Error> request(const rtc::SocketAddress& address, std::string_view host, const CertPin& pin,
                                       std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body, const Timeouts& timeouts,
                                       const Diag& diag) {
  auto stream = connect(address, host, pin, timeouts, diag);
  if (!stream) return std::unexpected(stream.error());

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n",
                                 method, path, host);
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";

  const auto write_all = [&](std::string_view data) -> std::optional<Error> {
    size_t off = 0;
    while (off < data.size()) {
      auto r = stream->write(std::span(reinterpret_cast<const uint8_t*>(data.data()) + off, data.size() - off));
      if (r.status != tal::tls::IoStatus::Ok) return Error::network(r.text);
      off += r.bytes;
    }
    return std::nullopt;
  };
  if (auto e = write_all(head)) return std::unexpected(*e);
  if (body) {
    if (auto e = write_all(*body)) return std::unexpected(*e);
  }

  std::vector<uint8_t> answer;
  answer.reserve(16384);
  while (answer.size() < kMaxAnswerBytes) {
    const size_t old = answer.size();
    answer.resize(std::min(kMaxAnswerBytes, std::max(old * 2, old + 16384)));
    auto r = stream->read(std::span(answer).subspan(old));
    answer.resize(old + r.bytes);
    if (r.status == tal::tls::IoStatus::Ok) continue;
    if (r.status == tal::tls::IoStatus::Closed) break;
    // A box that drops the TCP connection without the TLS closing message has still answered if it said
    // anything at all.
    if (r.status == tal::tls::IoStatus::Eof && !answer.empty()) break;
    return std::unexpected(Error::network(r.text));
  }
  return parse_response(answer);
}

std::expected<std::vector<uint8_t>, Error> dechunk(std::span<const uint8_t> r) {
  std::vector<uint8_t> out;
  for (;;) {
    const std::string_view rest = as_text(r);
    const size_t crlf = rest.find("\r\n");
    if (r.size() < 2 || crlf == std::string_view::npos) return std::unexpected(Error::unexpected("chunk size"));
    std::string_view line = rest.substr(0, crlf);
    if (!detail::is_utf8(line)) return std::unexpected(Error::unexpected("chunk size"));
    line = detail::trim(line.substr(0, line.find(';')));
    if (line.empty()) return std::unexpected(Error::unexpected("chunk size"));
    uint64_t size = 0;
    for (char c : line) {
      const int v = detail::hex_value(c);
      if (v < 0 || size > (UINT64_MAX >> 4)) return std::unexpected(Error::unexpected("chunk size"));
      size = size << 4 | static_cast<uint64_t>(v);
    }
    if (size == 0) return out;
    const std::span<const uint8_t> data = r.subspan(crlf + 2);
    if (data.size() < 2 || size > data.size() - 2) return std::unexpected(Error::unexpected("short chunk"));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
    r = data.subspan(size + 2);
  }
}

std::expected<Response, Error> parse_response(std::span<const uint8_t> answer) {
  const std::string_view text = as_text(answer);
  const size_t end = text.find("\r\n\r\n");
  if (answer.size() < 4 || end == std::string_view::npos) return std::unexpected(Error::unexpected("no HTTP header"));
  const std::string_view head = text.substr(0, end);
  if (!detail::is_utf8(head)) return std::unexpected(Error::unexpected("header"));

  const auto pieces = detail::split_whitespace(head, 2);
  uint32_t status = 0;
  bool ok = pieces.size() == 2 && !pieces[1].empty();
  if (ok) {
    for (char c : pieces[1]) {
      if (c < '0' || c > '9' || (status = status * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return std::unexpected(Error::unexpected("no HTTP status"));

  bool chunked = false;
  size_t pos = 0;
  while (pos <= head.size() && !chunked) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = detail::ascii_lower(line);
    chunked = lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos;
    pos = nl + 1;
  }

  std::span<const uint8_t> body = answer.subspan(end + 4);
  std::vector<uint8_t> decoded;
  if (chunked) {
    auto d = dechunk(body);
    if (!d) return std::unexpected(d.error());
    decoded = std::move(*d);
    body = decoded;
  }
  if (!detail::is_utf8(as_text(body))) return std::unexpected(Error::unexpected("body is not UTF-8"));
  return Response{static_cast<uint16_t>(status), std::string(as_text(body))};
}

}  // namespace talpontiq::client::tls

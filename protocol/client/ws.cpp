#include "protocol/client/ws.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "protocol/client/detail/text.h"

namespace talpontiq::client::ws {
namespace {

constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr size_t kMaxHandshakeHead = 16384;

// False when the system's entropy source fails (the bytes are then unusable as a key).
bool random_bytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) got += static_cast<size_t>(n);
  }
  return true;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The value of the first header line named `name` (lower case), trimmed.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos < head.size()) {
    const size_t start = pos + 1;
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && detail::ascii_lower(detail::trim(line.substr(0, colon))) == name) {
      return detail::trim(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md.data(), &len, EVP_sha1(), nullptr);
  return tal::base::encodeBase64(std::span(md.data(), len));
}

std::expected<WebSocket, std::string> WebSocket::handshake(session::BoxStream stream, const Url& url,
                                                           size_t max_message) {
  const std::string scheme = url.scheme();
  if (scheme != "ws" && scheme != "wss") return std::unexpected("URL scheme not supported: " + scheme);
  const auto host = url.host();
  if (!host || host->empty()) return std::unexpected(std::string("no host name in the URL"));
  std::string host_line = *host;
  if (auto port = url.port()) host_line += ":" + std::to_string(*port);

  std::array<uint8_t, 16> nonce{};
  if (!random_bytes(nonce)) return std::unexpected(std::string("no randomness for the handshake key"));
  const std::string key = tal::base::encodeBase64(nonce);
  const std::string request = "GET " + url.path_and_query() + " HTTP/1.1\r\nHost: " + host_line +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\n\r\n";
  size_t off = 0;
  while (off < request.size()) {
    auto r = stream.write(bytes_of(request).subspan(off));
    if (r.status != session::IoStatus::Ok) return std::unexpected("IO error: " + r.text);
    off += r.bytes;
  }

  std::vector<uint8_t> got;
  size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (got.size() >= kMaxHandshakeHead) return std::unexpected(std::string("HTTP response head is too long"));
    std::array<uint8_t, 4096> buf{};
    auto r = stream.read(buf);
    if (r.status == session::IoStatus::Closed || r.status == session::IoStatus::Eof) {
      return std::unexpected(std::string("connection closed before the handshake answer"));
    }
    if (r.status != session::IoStatus::Ok) return std::unexpected("IO error: " + r.text);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.bytes));
    head_end = std::string_view(reinterpret_cast<const char*>(got.data()), got.size()).find("\r\n\r\n");
  }
  const std::string head(reinterpret_cast<const char*>(got.data()), head_end);
  const std::string_view status_line = std::string_view(head).substr(0, head.find('\r'));
  const auto pieces = detail::split_whitespace(status_line, 2);
  if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/")) {
    return std::unexpected(std::string("not an HTTP answer to the upgrade"));
  }
  if (pieces[1] != "101") {
    return std::unexpected("HTTP error: " + std::string(detail::trim(status_line.substr(pieces[0].size()))));
  }
  const auto upgrade = header(head, "upgrade");
  if (!upgrade || detail::ascii_lower(*upgrade) != "websocket") {
    return std::unexpected(std::string("no \"Upgrade: websocket\" in the answer"));
  }
  const auto connection = header(head, "connection");
  if (!connection || detail::ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return std::unexpected(std::string("no \"Connection: upgrade\" in the answer"));
  }
  const auto accept = header(head, "sec-websocket-accept");
  if (!accept || *accept != accept_value(key)) {
    return std::unexpected(std::string("the answer's Sec-WebSocket-Accept does not match the key"));
  }
  WebSocket ws(std::move(stream), max_message);
  ws.reader_.feed(std::span(got).subspan(head_end + 4));
  return ws;
}

void WebSocket::queue_frame(uint8_t opcode, std::span<const uint8_t> payload) {
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  out_.push_back(static_cast<uint8_t>(0x80 | opcode));
  const size_t n = payload.size();
  if (n < 126) {
    out_.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out_.push_back(0x80 | 126);
    out_.push_back(static_cast<uint8_t>(n >> 8));
    out_.push_back(static_cast<uint8_t>(n));
  } else {
    out_.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
  }
  std::array<uint8_t, 4> mask{};
  // A mask only keeps intermediaries from reading frames as something else; a failed draw leaves it zero.
  if (!random_bytes(mask)) mask = {};
  out_.insert(out_.end(), mask.begin(), mask.end());
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(payload[i] ^ mask[i % 4]));
}

ReadResult WebSocket::fail(std::string why, std::optional<uint16_t> close_code, bool too_large) {
  pong_.reset();
  if (close_code && !close_sent_) {
    const std::array<uint8_t, 2> code{static_cast<uint8_t>(*close_code >> 8), static_cast<uint8_t>(*close_code)};
    queue_frame(kClose, code);
    close_sent_ = true;
    flush();
  }
  state_ = State::Failed;
  reader_.clear();
  ReadResult r;
  r.status = ReadResult::Status::Failed;
  r.error = std::move(why);
  r.too_large = too_large;
  return r;
}

FrameReader::Result FrameReader::failed(std::string why, uint16_t code, bool too_large) {
  clear();
  Result r;
  r.status = Result::Status::Failed;
  r.error = std::move(why);
  r.close_code = code;
  r.too_large = too_large;
  return r;
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
  // Parsed bytes are dropped in one move once they are most of the buffer, not frame by frame.
  if (at_ > 0 && at_ * 2 >= in_.size()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at_));
    at_ = 0;
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

void FrameReader::clear() {
  at_ = 0;
  in_.clear();
  in_.shrink_to_fit();
  fragments_.clear();
  fragments_.shrink_to_fit();
  fragment_opcode_.reset();
}

FrameReader::Result FrameReader::next() {
  for (;;) {
    const std::span<const uint8_t> in = std::span(in_).subspan(at_);
    if (in.size() < 2) return {};
    const uint8_t b0 = in[0], b1 = in[1];
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    if (b0 & 0x70) return failed("reserved bits are set", 1002);
    if (b1 & 0x80) return failed("the server masked a frame", 1002);
    size_t header = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      if (in.size() < 4) return {};
      len = static_cast<uint64_t>(in[2]) << 8 | in[3];
      header = 4;
    } else if (len == 127) {
      if (in.size() < 10) return {};
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = len << 8 | in[i];
      if (len >> 63) return failed("frame length has its top bit set", 1002);
      header = 10;
    }
    const bool control = opcode >= 0x8;
    if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose && opcode != kPing &&
        opcode != kPong) {
      return failed("unknown opcode", 1002);
    }
    if (control && (!fin || len > 125)) return failed("fragmented or oversized control frame", 1002);
    if (!control) {
      if (opcode == kContinuation && !fragment_opcode_) return failed("continuation without a first fragment", 1002);
      if (opcode != kContinuation && fragment_opcode_) return failed("new message inside a fragmented one", 1002);
      // Refused on the announced length, before any of it is held.
      if (len > max_ || fragments_.size() > max_ - len) {
        return failed("message too large: more than " + std::to_string(max_) + " bytes", 1009, true);
      }
    }
    if (in.size() - header < len) return {};

    const auto begin = in.begin() + static_cast<ptrdiff_t>(header);
    const auto end = begin + static_cast<ptrdiff_t>(len);
    const size_t frame_end = at_ + header + static_cast<size_t>(len);
    Result r;
    r.status = Result::Status::Message;
    if (control) {
      r.message.kind = opcode == kPing   ? Message::Kind::Ping
                       : opcode == kPong ? Message::Kind::Pong
                                         : Message::Kind::Close;
      if (opcode == kClose && len >= 2) {
        r.message.close_code = static_cast<uint16_t>(begin[0] << 8 | begin[1]);
        r.message.data.assign(begin + 2, end);
      } else {
        r.message.data.assign(begin, end);
      }
      at_ = frame_end;
      if (opcode == kClose && len == 1) return failed("close frame of one byte", 1002);
      if (opcode == kClose && !detail::is_utf8(r.message.data)) return failed("close reason is not UTF-8", 1007);
      return r;
    }
    fragments_.insert(fragments_.end(), begin, end);
    at_ = frame_end;
    const uint8_t kind = opcode == kContinuation ? *fragment_opcode_ : opcode;
    if (!fin) {
      fragment_opcode_ = kind;
      continue;
    }
    fragment_opcode_.reset();
    r.message.kind = kind == kText ? Message::Kind::Text : Message::Kind::Binary;
    r.message.data.assign(fragments_.begin(), fragments_.end());
    fragments_.clear();
    if (r.message.kind == Message::Kind::Text && !detail::is_utf8(r.message.data)) {
      return failed("text message is not UTF-8", 1007);
    }
    return r;
  }
}

std::optional<ReadResult> WebSocket::parse_one() {
  FrameReader::Result r = reader_.next();
  if (r.status == FrameReader::Result::Status::NeedMore) return std::nullopt;
  if (r.status == FrameReader::Result::Status::Failed) return fail(std::move(r.error), r.close_code, r.too_large);
  Message& m = r.message;
  if (m.kind == Message::Kind::Ping && !close_sent_) {
    // An answer still waiting is replaced: only the latest ping needs one.
    const auto payload = bytes_of(m.data);
    pong_.emplace(payload.begin(), payload.end());
  } else if (m.kind == Message::Kind::Close) {
    close_received_ = true;
    if (!close_sent_) {
      // Echo the box's code, as the closing handshake asks.
      std::vector<uint8_t> echo;
      if (m.close_code) echo = {static_cast<uint8_t>(*m.close_code >> 8), static_cast<uint8_t>(*m.close_code)};
      pong_.reset();
      queue_frame(kClose, echo);
      close_sent_ = true;
    }
    state_ = State::Closing;
  }
  return ReadResult{ReadResult::Status::Message, std::move(m), {}, false, false};
}

ReadResult WebSocket::read() {
  if (state_ == State::Failed || state_ == State::Closed || (close_received_ && reader_.buffered() == 0)) {
    // The answers to a close still go out; reading is over.
    flush();
    state_ = state_ == State::Failed ? State::Failed : State::Closed;
    ReadResult r;
    r.status = ReadResult::Status::Failed;
    r.error = "the connection is closed";
    return r;
  }
  // Pending pongs and close answers go first; a would-block here is not a failure.
  if (auto w = flush(); w.status == WriteResult::Status::Failed) return fail(w.error, std::nullopt);
  for (;;) {
    if (auto r = parse_one()) {
      if (r->status == ReadResult::Status::Message &&
          (r->message.kind == Message::Kind::Ping || r->message.kind == Message::Kind::Close)) {
        if (auto w = flush(); w.status == WriteResult::Status::Failed) return fail(w.error, std::nullopt);
      }
      return std::move(*r);
    }
    if (turn_read_ >= kTurnReadBytes) {
      ReadResult spent;
      spent.more = true;
      return spent;
    }
    std::array<uint8_t, 4096> buf{};
    auto r = stream_.read(buf);
    switch (r.status) {
      case session::IoStatus::Ok:
        turn_read_ += r.bytes;
        reader_.feed(std::span(buf.data(), r.bytes));
        break;
      case session::IoStatus::WouldBlock:
        return ReadResult{};
      case session::IoStatus::Closed:
      case session::IoStatus::Eof:
        return fail("connection reset without closing handshake", std::nullopt);
      case session::IoStatus::Failed:
        return fail("IO error: " + r.text, std::nullopt);
    }
  }
}

WriteResult WebSocket::write_text(std::string_view text) {
  if (close_sent_ || state_ != State::Open) return {WriteResult::Status::Failed, "the connection is closed"};
  if (unsent() + text.size() + 14 > kMaxUnsentBytes)
    return {WriteResult::Status::Failed, "the box is not reading: too much signalling unsent"};
  queue_frame(kText, bytes_of(text));
  return {};
}

WriteResult WebSocket::write_close() {
  if (close_sent_ || state_ == State::Failed) return {WriteResult::Status::Failed, "the connection is closed"};
  pong_.reset();
  queue_frame(kClose, {});
  close_sent_ = true;
  state_ = State::Closing;
  return {};
}

WriteResult WebSocket::flush() {
  for (;;) {
    while (out_sent_ < out_.size()) {
      auto r = stream_.write(std::span(out_).subspan(out_sent_));
      if (r.status == session::IoStatus::WouldBlock) return {WriteResult::Status::WouldBlock, r.text};
      if (r.status != session::IoStatus::Ok) return {WriteResult::Status::Failed, "IO error: " + r.text};
      out_sent_ += r.bytes;
    }
    // A pong is framed only once what was queued before it has gone, so a newer ping can still replace it.
    if (!pong_) break;
    const std::vector<uint8_t> payload = std::move(*pong_);
    pong_.reset();
    queue_frame(kPong, payload);
  }
  out_.clear();
  out_sent_ = 0;
  auto f = stream_.flush();
  if (f.status != session::IoStatus::Ok) return {WriteResult::Status::Failed, "IO error: " + f.text};
  if (close_sent_ && close_received_ && state_ != State::Failed) state_ = State::Closed;
  return {};
}

}  // namespace talpontiq::client::ws

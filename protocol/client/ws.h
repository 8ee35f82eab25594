#pragma once
// The signalling WebSocket client (RFC 6455) over a BoxStream: the upgrade with a fresh key and a checked
// accept value, masked frames out, fragments joined, pings answered and the box's close echoed here, and a
// read of one message that never waits once the socket is non-blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client/session/box_stream.h"
#include "protocol/client/url.h"

namespace talpontiq::client::ws {

// The signalling limit: one message is at most this long, whole or in fragments.
inline constexpr size_t kMaxMessageBytes = 32768;
// What one turn of the session reads off the connection at most; the rest waits for the next turn.
inline constexpr size_t kTurnReadBytes = 65536;
// Output not yet taken by the socket; past it the connection counts as unwritable.
inline constexpr size_t kMaxUnsentBytes = 262144;

struct Message {
  enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;                    // the payload; for Close the reason
  std::optional<uint16_t> close_code;  // Close only, when the box gave one
};

struct ReadResult {
  enum class Status : uint8_t { Message, WouldBlock, Failed };
  Status status = Status::WouldBlock;
  Message message;         // Message
  std::string error;       // Failed: why
  bool too_large = false;  // Failed because a message went over the limit
  bool more = false;       // WouldBlock because the turn's reading is spent; input may be waiting
};

struct WriteResult {
  enum class Status : uint8_t { Ok, WouldBlock, Failed };
  Status status = Status::Ok;
  std::string error;
};

// The frame reader on its own, without I/O: bytes in, one whole message (or a failure) out. Server frames
// are unmasked; a message over the limit is refused on its announced length, before any of it is held.
class FrameReader {
 public:
  struct Result {
    enum class Status : uint8_t { Message, NeedMore, Failed };
    Status status = Status::NeedMore;
    Message message;
    std::string error;
    uint16_t close_code = 0;  // Failed: the code to close with
    bool too_large = false;
  };

  explicit FrameReader(size_t max_message = kMaxMessageBytes) : max_(max_message) {}
  void feed(std::span<const uint8_t> bytes);
  Result next();
  size_t buffered() const { return in_.size() - at_ + fragments_.size(); }
  void clear();

 private:
  Result failed(std::string why, uint16_t code, bool too_large = false);
  size_t max_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;  // where the unparsed input starts in `in_`
  std::vector<uint8_t> fragments_;
  std::optional<uint8_t> fragment_opcode_;
};

class WebSocket {
 public:
  // The client handshake over `stream` for a ws:// or wss:// URL. The error is the handshake's own text.
  static std::expected<WebSocket, std::string> handshake(session::BoxStream stream, const Url& url,
                                                         size_t max_message = kMaxMessageBytes);

  // Reads one message. Pings are answered and the box's close is echoed before they are returned; a
  // would-block while writing those answers is not a failure (they go out with the next flush). Only the
  // latest ping is answered while an answer is still unsent. Once the turn has read kTurnReadBytes off the
  // connection it reads no more until new_turn: the result is WouldBlock with `more` set.
  ReadResult read();
  void new_turn() { turn_read_ = 0; }
  // Queue a message; flush writes what is queued. Refused once the unsent output would pass
  // kMaxUnsentBytes: a box that does not read cannot make this side hold more.
  WriteResult write_text(std::string_view text);
  // A close message without code or reason.
  WriteResult write_close();
  WriteResult flush();

  // True once a close has been sent or received, or the connection failed.
  bool closed() const { return state_ != State::Open; }
  bool close_sent() const { return close_sent_; }
  bool close_received() const { return close_received_; }
  // Bytes held for reading: the input not yet parsed and an unfinished fragmented message.
  size_t buffered() const { return reader_.buffered(); }
  // Bytes written into frames and not yet taken by the socket, with a pong waiting to be framed.
  size_t unsent() const { return out_.size() - out_sent_ + (pong_ ? pong_->size() + 6 : 0); }
  session::BoxStream& stream() { return stream_; }

 private:
  enum class State : uint8_t { Open, Closing, Closed, Failed };
  WebSocket(session::BoxStream stream, size_t max_message) : stream_(std::move(stream)), reader_(max_message) {}
  void queue_frame(uint8_t opcode, std::span<const uint8_t> payload);
  ReadResult fail(std::string why, std::optional<uint16_t> close_code, bool too_large = false);
  // One frame from `in_`: nullopt when more bytes are needed.
  std::optional<ReadResult> parse_one();

  session::BoxStream stream_;
  FrameReader reader_;
  State state_ = State::Open;
  bool close_sent_ = false;
  bool close_received_ = false;
  std::vector<uint8_t> out_;
  size_t out_sent_ = 0;
  std::optional<std::vector<uint8_t>> pong_;  // the answer to the latest ping, not yet framed
  size_t turn_read_ = 0;
};

// The Sec-WebSocket-Accept value for a key.
std::string accept_value(std::string_view key);

}  // namespace talpontiq::client::ws

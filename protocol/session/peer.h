#pragma once
// The session's one point of contact with the WebRTC engine: configures it for its side, feeds it
// datagrams and timeouts, polls it and turns what it reports into a queue of PeerEvent values.
// Every call into the engine is guarded: a fault becomes the peer's failure, never an exception.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/session/diag.h"
#include "protocol/session/error.h"
#include "protocol/session/types.h"

namespace talpontiq::session::peer {

using error::SessionError;
using error::Track;
using types::Datagram;
using types::Instant;
using types::SocketAddress;

// The engine calls the peer makes. `RtcEngine` adapts the real engine; tests script their own.
// Any call may throw: the peer guards each one.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual std::expected<void, std::variant<rtc::CandidateError, rtc::RtcError>> add_local_candidate(
      const rtc::SocketAddress& address) = 0;
  virtual const rtc::Fingerprint& local_fingerprint() const = 0;

  // Offerer: stage, make the offer (its pending changes stay in the engine), accept the answer.
  virtual rtc::Mid add_media(rtc::MediaKind kind, rtc::Direction direction) = 0;
  virtual void add_channel(std::string label) = 0;
  virtual std::expected<rtc::SdpOffer, rtc::RtcError> create_offer() = 0;
  virtual bool has_pending_offer() const = 0;
  virtual std::expected<void, rtc::RtcError> accept_answer(const rtc::SdpAnswer& answer) = 0;
  // Answerer.
  virtual std::expected<rtc::SdpAnswer, rtc::RtcError> accept_offer(const rtc::SdpOffer& offer) = 0;

  virtual void set_remote_fingerprint(rtc::Fingerprint expected) = 0;
  virtual std::optional<rtc::Fingerprint> remote_fingerprint() const = 0;

  virtual std::optional<rtc::Input> parse_input(const rtc::SocketAddress& source, const rtc::SocketAddress& destination,
                                                std::span<const uint8_t> contents) const = 0;
  virtual bool accepts(const rtc::Input& input) const = 0;
  virtual std::expected<void, rtc::RtcError> handle_input(Instant now, const rtc::Input& input) = 0;
  virtual std::expected<void, rtc::RtcError> handle_timeout(Instant now) = 0;
  virtual std::expected<rtc::RtcOutput, rtc::RtcError> poll_output() = 0;

  // None when the engine has no writer for the media id.
  virtual std::optional<std::vector<rtc::PayloadParams>> writer_payloads(const rtc::Mid& mid) = 0;
  virtual std::expected<void, rtc::RtcError> write(const rtc::Mid& mid, uint8_t payload_type, Instant network_instant,
                                                   rtc::MediaTime time, std::span<const uint8_t> bytes) = 0;
  virtual std::expected<void, rtc::RtcError> request_keyframe(const rtc::Mid& mid) = 0;

  virtual bool has_channel(rtc::ChannelId id) const = 0;
  virtual std::expected<bool, rtc::RtcError> channel_write(rtc::ChannelId id, std::span<const uint8_t> bytes) = 0;

  virtual std::expected<void, rtc::RtcError> close() = 0;
  virtual void disconnect() = 0;
  virtual bool is_alive() const = 0;
};

// Builds the engine from the peer's configuration; a failure gives the engine's error.
using EngineFactory =
    std::function<std::expected<std::unique_ptr<Engine>, rtc::RtcError>(Instant now, rtc::RtcConfig config)>;

// The real engine behind the narrow interface. `random` (empty: the system's) seeds its credentials.
EngineFactory rtc_engine(rtc::RandomSource random = {});

enum class Side : uint8_t { Client, Box };

// The settings a side gives its engine (before the random source is set).
rtc::RtcConfig side_config(Side side);

// The peer's own limits on what it hands to its session.
inline constexpr size_t kMaxDatagramBytes = 2048;
inline constexpr size_t kMaxVideoFrameBytes = 4194304;
inline constexpr size_t kMaxAudioPacketBytes = 1000;
// Consecutive poll errors a drain tolerates while the engine stays alive.
inline constexpr int kMaxPollErrors = 8;

struct Mids {
  std::optional<rtc::Mid> camera, mic, speaker, screen;
  const std::optional<rtc::Mid>& of(Track t) const;
  std::optional<rtc::Mid>& of(Track t);
};

struct PeerEvent {
  struct Transmit {
    Datagram datagram;
  };
  struct Connected {};
  struct IceDisconnected {};
  struct ChannelOpen {};
  struct Video {
    std::vector<uint8_t> frame;
    uint32_t rtp_timestamp = 0;
    bool keyframe = false;
    bool contiguous = true;
  };
  struct Audio {
    std::vector<uint8_t> packet;
    uint32_t rtp_timestamp = 0;
  };
  struct KeyframeRequested {};
  struct ChannelData {
    std::vector<uint8_t> bytes;
  };
  struct PeerClosed {};
  struct EngineFailed {
    std::string text;
  };
  using Kind = std::variant<Transmit, Connected, IceDisconnected, ChannelOpen, Video, Audio, KeyframeRequested,
                            ChannelData, PeerClosed, EngineFailed>;
  Kind kind;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  std::string_view name() const;
};

enum class Receipt : uint8_t { Delivered, TooLarge, Unparseable, Unaccepted, Dead };
std::string_view describe(Receipt r);
std::ostream& operator<<(std::ostream& os, Receipt r);

// The session layer's addresses and the engine's meet only here.
rtc::SocketAddress to_rtc(const SocketAddress& a);
SocketAddress from_rtc(const rtc::SocketAddress& a);

class Peer {
 public:
  static std::expected<Peer, SessionError> create(Side side, std::span<const SocketAddress> candidates, Instant now,
                                                  diag::Diag diag = {}, const EngineFactory& factory = rtc_engine());

  Peer(Peer&&) noexcept = default;
  Peer& operator=(Peer&&) noexcept = default;

  Side side() const { return side_; }
  void drain();
  std::vector<Datagram> take_transmits();
  // Removes the queued events `pick` chooses, oldest first; the others keep their order.
  std::vector<PeerEvent> take_where(const std::function<bool(const PeerEvent&)>& pick);
  std::optional<PeerEvent> pop_event();
  bool has_events() const { return !events_.empty(); }
  // Whether anything but a datagram waits in the queue.
  bool has_non_transmit_events() const;

  Receipt receive(Instant now, const Datagram& datagram);
  void handle_timeout(Instant now);
  std::expected<void, SessionError> request_keyframe();
  std::expected<bool, SessionError> send_on_channel(std::span<const uint8_t> bytes);
  std::expected<void, SessionError> write(Track track, const rtc::Mid& mid, Instant network_instant,
                                          uint64_t media_time, uint32_t clock_rate, std::span<const uint8_t> bytes);
  // The sending tracks' units: video with its media time counted from the first unit written (in
  // 90 kHz), audio with its sample index (48 kHz). A track without media id: NotNegotiated.
  std::expected<void, SessionError> write_video(Track track, Instant at, std::span<const uint8_t> unit);
  std::expected<void, SessionError> write_audio(Track track, uint64_t sample_index, Instant at,
                                                std::span<const uint8_t> packet);
  void close();
  void fail(std::string text);
  void note_engine_error(const rtc::RtcError& e);
  static rtc::Fingerprint pin(const std::array<uint8_t, 32>& fingerprint);
  static SessionError engine(const rtc::RtcError& e);

  // The offerer's SDP steps (client side). The offer: one section per given track, then the channel.
  std::expected<std::string, SessionError> make_offer(std::span<const Track> tracks);
  std::expected<void, SessionError> apply_answer(std::string_view answer_text, const std::array<uint8_t, 32>& remote);
  // The answerer's step (box side): the answer's text.
  std::expected<std::string, SessionError> accept_offer(std::string_view offer_text,
                                                        const std::array<uint8_t, 32>& remote);
  // The remote DTLS fingerprint the engine holds, when it is SHA-256 of 32 bytes.
  std::optional<std::array<uint8_t, 32>> remote_sha256() const;

  const Mids& mids() const { return mids_; }
  const std::array<uint8_t, 32>& own_fingerprint() const { return own_fingerprint_; }
  std::optional<Instant> next_timeout() const { return next_timeout_; }
  std::optional<Instant> sending_video_base() const { return sending_video_base_; }
  bool connected() const { return connected_; }
  bool dead() const { return dead_; }
  bool channel_held() const { return channel_.has_value(); }

 private:
  Peer(Side side, std::unique_ptr<Engine> engine, diag::Diag diag)
      : side_(side), engine_(std::move(engine)), diag_(std::move(diag)) {}

  // Runs one engine call; a thrown fault makes the peer fail and gives none.
  template <typename F>
  auto guard(F&& f) -> std::optional<decltype(f())>;
  // An engine step of the offer/answer exchange: a fault gives "engine panic", an error its text.
  template <typename F>
  auto sdp_step(F&& f) -> std::expected<typename decltype(f())::value_type, SessionError>;
  std::expected<void, SessionError> pin_remote(const std::array<uint8_t, 32>& remote);
  void on_fault(std::string text);
  void mark_dead();
  void handle_event(rtc::RtcEvent& event);
  void handle_media(rtc::rtc_event::MediaData& data);

  Side side_;
  std::unique_ptr<Engine> engine_;
  diag::Diag diag_;
  std::deque<PeerEvent> events_;
  std::optional<rtc::ChannelId> channel_;
  std::optional<Instant> next_timeout_;
  std::optional<Instant> sending_video_base_;
  std::array<uint8_t, 32> own_fingerprint_{};
  Mids mids_;
  bool connected_ = false;
  bool dead_ = false;
  bool closing_ = false;
};

}  // namespace talpontiq::session::peer

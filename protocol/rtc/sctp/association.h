#pragma once
// The data channel's SCTP association (carried over DTLS) with its channel establishment: the
// part of SCTP a data channel needs (handshake, reliable ordered data with fragmentation,
// selective acknowledgements, retransmission and congestion control, heartbeats, shutdown and
// stream reset). Sans-I/O: the owner feeds SCTP packets that DTLS delivered, calls
// handleTimeout at the instants it is told, and polls for packets to hand to DTLS and for
// channel events. Instants are nanoseconds of the owner's monotonic clock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talpontiq::rtc::sctp {

// The DTLS role decides which stream ids this side picks for the channels it opens.
enum class Role { Client, Server };

struct Config {
  Role role = Role::Client;
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  // The largest message we accept; announced to the remote, and larger messages are dropped.
  size_t maxMessageSize = 262144;
  // Bytes the stack may hold queued for sending before send() answers "buffer full".
  size_t sendBufferSize = 1 << 20;
  // Largest SCTP packet: with DTLS (AES-GCM) and UDP over IPv6 it stays within 1280 bytes.
  uint16_t mtu = 1188;
  // Source of verification tags and initial sequence numbers; a system source when empty.
  std::function<uint32_t()> random;
};

enum class ErrorCode {
  InitFailed,
  NotConnected,
  UnknownChannel,
  ChannelClosing,
  MessageTooLarge,
  NoStreamLeft,
  LabelTooLong,
  SendFailed,
};

struct Error {
  ErrorCode code;
  std::string detail;
};

std::string describe(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

using ChannelId = uint16_t;

// The association is established (both sides may open channels from now on).
struct Connected {};
// A channel is open: the remote opened it, or acknowledged ours.
struct ChannelOpen {
  ChannelId id;
  std::string label;
  std::string protocol;
};
// One whole message of an open channel.
struct ChannelData {
  ChannelId id;
  std::vector<uint8_t> bytes;
  bool binary = true;
};
// A channel was closed by either side (its streams were reset); the association lives on.
struct ChannelClosed {
  ChannelId id;
};
// The association was shut down in order by either side.
struct AssociationClosed {};
// The association was lost: the remote stopped answering, aborted, or never answered.
struct AssociationFailed {
  std::string reason;
};

using Event = std::variant<Connected, ChannelOpen, ChannelData, ChannelClosed, AssociationClosed, AssociationFailed>;

// Wake the association at this instant (handleTimeout); kNever when nothing is pending.
struct Timeout {
  static constexpr int64_t kNever = INT64_MAX;
  int64_t at;
};
// One SCTP packet for DTLS to send as application data.
struct Transmit {
  std::vector<uint8_t> packet;
};

using Output = std::variant<Timeout, Transmit, Event>;

class Association {
 public:
  // No packet is sent until connect().
  static std::expected<std::unique_ptr<Association>, Error> create(const Config& config, int64_t now);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Starts the association (once DTLS is up); both sides call it.
  std::expected<void, Error> connect(int64_t now);
  // An SCTP packet that DTLS delivered. Malformed packets are dropped.
  void handleInput(int64_t now, std::span<const uint8_t> packet);
  void handleTimeout(int64_t now);
  // Packets and events first, oldest first; a Timeout when there is nothing else.
  Output pollOutput();

  // Opens a reliable ordered channel; the remote sees the label and protocol as given.
  std::expected<ChannelId, Error> openChannel(int64_t now, std::string_view label, std::string_view protocol = {});
  // Queues one binary message. False when the send buffer is full (nothing was queued).
  std::expected<bool, Error> send(int64_t now, ChannelId id, std::span<const uint8_t> bytes);
  // Closes one channel; ChannelClosed follows once the remote has closed its side too.
  std::expected<void, Error> closeChannel(int64_t now, ChannelId id);
  // Shuts the association down in order after what is queued has been delivered.
  void close(int64_t now);

  // What the remote announced it accepts; 0 means no limit (the send buffer still bounds it).
  void setRemoteMaxMessageSize(size_t bytes);
  size_t maxSendableMessage() const;
  bool hasChannel(ChannelId id) const;
  // Until AssociationClosed or AssociationFailed.
  bool alive() const;

  struct Impl;

 private:
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talpontiq::rtc::sctp

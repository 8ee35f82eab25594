#pragma once
// What passes between a sans-I/O session and its owner: UDP datagrams, the outputs a session
// hands out from poll_output, and the events it reports.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/core/error.h"
#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"
#include "protocol/session/signal.h"
#include "protocol/session/variant_util.h"

namespace talpontiq::session::types {

// Nanoseconds on the owner's monotonic clock (base Clock::monotonicNanos), the same instants the
// WebRTC engine takes: sessions read no clock of their own.
using Instant = int64_t;

struct SocketAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // an IPv4 address uses the first four bytes
  uint16_t port = 0;

  static SocketAddress v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddress v6(std::array<uint8_t, 16> ip, uint16_t port);
  // "192.0.2.1:5000" or "[2001:db8::1]:5000".
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};
std::ostream& operator<<(std::ostream& os, const SocketAddress& a);

struct Datagram {
  std::vector<uint8_t> contents;
  SocketAddress source;       // received: the sender; to send: chosen by the WebRTC engine
  SocketAddress destination;  // received: the local address
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

struct SessionEvent {
  struct Welcomed {
    std::string hold_id;
    uint64_t exp = 0;  // the grant's expiry, Unix seconds
    core::messages::ScopeSet scopes;
    friend bool operator==(const Welcomed&, const Welcomed&) = default;
  };
  struct Live {
    friend bool operator==(const Live&, const Live&) = default;
  };
  struct Video {
    std::vector<uint8_t> data;
    uint32_t rtp_timestamp = 0;
    bool keyframe = false;
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Audio {
    std::vector<uint8_t> data;
    uint32_t rtp_timestamp = 0;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct ScreenVideo {
    std::vector<uint8_t> data;
    uint32_t rtp_timestamp = 0;
    bool keyframe = false;
    friend bool operator==(const ScreenVideo&, const ScreenVideo&) = default;
  };
  struct SpeakerAudio {
    std::vector<uint8_t> data;
    uint32_t rtp_timestamp = 0;
    friend bool operator==(const SpeakerAudio&, const SpeakerAudio&) = default;
  };
  struct KeyframeWanted {
    friend bool operator==(const KeyframeWanted&, const KeyframeWanted&) = default;
  };
  struct RoomState {
    std::optional<core::messages::RoomState> state;  // none: the room-state watchdog fired
    friend bool operator==(const RoomState&, const RoomState&) = default;
  };
  struct PtzRequest {
    core::messages::PtzRequest request;
    friend bool operator==(const PtzRequest&, const PtzRequest&) = default;
  };
  struct PtzState {
    core::messages::PtzState state;
    friend bool operator==(const PtzState&, const PtzState&) = default;
  };
  struct Profile {
    core::messages::Profile profile;
    friend bool operator==(const Profile&, const Profile&) = default;
  };
  struct Present {
    bool present = false;
    bool replaced = false;  // the message's reason was "replaced"
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  struct ShowTvPicture {
    friend bool operator==(const ShowTvPicture&, const ShowTvPicture&) = default;
  };
  struct CameraUse {
    bool in_use = false;
    friend bool operator==(const CameraUse&, const CameraUse&) = default;
  };
  struct OfferWithdrawn {
    uint64_t offer = 0;
    friend bool operator==(const OfferWithdrawn&, const OfferWithdrawn&) = default;
  };
  struct RoomOffered {
    uint64_t offer = 0;
    uint32_t expires_in_s = 0;
    friend bool operator==(const RoomOffered&, const RoomOffered&) = default;
  };
  struct GrantRenewed {
    uint64_t exp = 0;
    friend bool operator==(const GrantRenewed&, const GrantRenewed&) = default;
  };
  struct Closed {
    core::session::CloseReason reason = core::session::CloseReason::TransportClosed;
    std::string detail;
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  using Kind = std::variant<Welcomed, Live, Video, Audio, ScreenVideo, SpeakerAudio, KeyframeWanted, RoomState,
                            PtzRequest, PtzState, Profile, Present, Leave, ShowTvPicture, CameraUse, OfferWithdrawn,
                            RoomOffered, GrantRenewed, Closed>;
  Kind kind;

  // Made from any one of its alternatives, and from nothing else.
  template <typename T>
  requires ::talpontiq::session::detail::alternative_of<std::remove_cvref_t<T>, Kind> SessionEvent(T&& alternative)
      : kind(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&kind);
  }
  // The variant's name: "Welcomed", "Live", ...
  std::string_view name() const;

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};
// The variant's name and its content in short (media shown by size only).
std::ostream& operator<<(std::ostream& os, const SessionEvent& e);

// Box-wide facts a box session reports beside its events, taken out in order.
struct BoxNotice {
  struct HoldEnded {
    std::string hold_id;  // the box ended and fenced this hold
    friend bool operator==(const HoldEnded&, const HoldEnded&) = default;
  };
  struct EpochAdvanced {
    uint64_t epoch = 0;  // the box-wide grant epoch rose
    friend bool operator==(const EpochAdvanced&, const EpochAdvanced&) = default;
  };
  std::variant<HoldEnded, EpochAdvanced> kind;
  friend bool operator==(const BoxNotice&, const BoxNotice&) = default;
};

struct Transmit {
  Datagram datagram;
  friend bool operator==(const Transmit&, const Transmit&) = default;
};

struct Timeout {
  Instant at = 0;  // call handle_timeout at or after this instant (or earlier, when input arrives)
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

// What a session's poll_output gives. The owner calls it until it gets a Timeout.
using Output = std::variant<signal::Signal, Transmit, SessionEvent, Timeout>;

}  // namespace talpontiq::session::types

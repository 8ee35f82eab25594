#pragma once
// What a session's caller threads and its I/O thread share: the requests and screen units that
// travel by channel, the flags and counters only the I/O thread writes, the events it reports and
// the result of a refused call.

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/core/error.h"
#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"

namespace talpontiq::client::session {

// One request to the I/O thread.
struct Command {
  struct RequestKeyframe {};
  struct Profile {
    core::messages::Profile profile;  // a display name, or withdrawn
  };
  struct Present {
    core::messages::Present present;  // present = on, no reason
  };
  struct ShowTvPicture {};
  struct CameraInUse {
    bool in_use = false;
  };
  struct Leave {};
  struct ShutDown {};

  using Kind = std::variant<RequestKeyframe, Profile, Present, ShowTvPicture, CameraInUse, Leave, ShutDown>;
  Kind kind;
};

inline constexpr size_t kMaxScreenUnit = 4194304;
inline constexpr size_t kScreenChannelCapacity = 4;

// One H.264 access unit (Annex B) for the screen track.
struct ScreenUnit {
  std::vector<uint8_t> data;
  bool keyframe = false;
  int64_t queued_at = 0;  // monotonic nanoseconds of the call that queued it
};

// Flags only the I/O thread writes; the session calls read them without ordering against other data.
struct Gate {
  std::atomic<uint8_t> scopes{0};  // ScopeSet bits granted by the box; 0 until the welcome is accepted
  std::atomic<bool> live{false};
  std::atomic<bool> ended{false};

  core::messages::ScopeSet granted() const { return core::messages::ScopeSet(scopes.load(std::memory_order_relaxed)); }
};

struct Counters {
  std::atomic<uint64_t> video_frames{0};
  std::atomic<uint64_t> keyframes{0};
  std::atomic<uint64_t> video_bytes{0};
  std::atomic<uint64_t> audio_packets{0};
};

// Why a session call was refused.
struct SendError {
  enum class Kind : uint8_t { NotLive, Ended, ScopeNotGranted, QueueFull, InvalidMedia };
  Kind kind = Kind::NotLive;
  core::messages::Scope scope;  // ScopeNotGranted
  std::string_view text;        // InvalidMedia: a fixed text of static storage

  static SendError not_live() { return {Kind::NotLive, {}, {}}; }
  static SendError ended() { return {Kind::Ended, {}, {}}; }
  static SendError scope_not_granted(core::messages::Scope s) { return {Kind::ScopeNotGranted, s, {}}; }
  static SendError queue_full() { return {Kind::QueueFull, {}, {}}; }
  static SendError invalid_media(std::string_view t) { return {Kind::InvalidMedia, {}, t}; }

  friend bool operator==(const SendError&, const SendError&) = default;
};
std::string describe(const SendError& e);
std::ostream& operator<<(std::ostream& os, const SendError& e);

// What the I/O thread reports.
struct ClientEvent {
  struct Connected {
    std::vector<core::messages::Scope> scopes;
    core::messages::Role role;
    std::string hold_id;
  };
  struct Video {
    std::vector<uint8_t> data;
    uint32_t rtp_time = 0;
    bool keyframe = false;
  };
  struct Audio {
    std::vector<uint8_t> data;
    uint32_t rtp_time = 0;
    std::optional<std::vector<int16_t>> pcm;  // when decoding is on and the packet decoded
  };
  struct Renewed {
    uint64_t expires_at = 0;  // Unix seconds
  };
  struct KeyframeWanted {};
  struct Room {
    std::optional<core::messages::RoomState> state;  // none: no state came for the watchdog period
  };
  struct Offered {
    uint64_t offer = 0;
    uint32_t expires_in_s = 0;
  };
  struct OfferWithdrawn {
    uint64_t offer = 0;
  };
  struct PresentReplaced {};
  struct Closed {
    core::session::CloseReason reason = core::session::CloseReason::TransportClosed;
    std::string detail;
  };

  using Kind = std::variant<Connected, Video, Audio, Renewed, KeyframeWanted, Room, Offered, OfferWithdrawn,
                            PresentReplaced, Closed>;
  Kind kind;
};

}  // namespace talpontiq::client::session

#pragma once
// The fixed words of the controller protocol. Each enumeration's cases are in declaration order
// and each has one wire word; reading a word back is an exact, case-sensitive match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace pontiq::core {

template <typename E>
struct Words;  // specialised below: `static constexpr std::array<std::string_view, N> list`

template <typename E>
constexpr std::string_view wordOf(E e) {
  return Words<E>::list[static_cast<size_t>(e)];
}

template <typename E>
constexpr std::optional<E> fromWord(std::string_view w) {
  for (size_t i = 0; i < Words<E>::list.size(); ++i) {
    if (Words<E>::list[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E>
constexpr auto allCases() {
  std::array<E, Words<E>::list.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

#define TAL_PONTIQ_WORDS(E, ...)                                                 \
  template <>                                                                    \
  struct Words<E> {                                                              \
    static constexpr auto list = std::to_array<std::string_view>({__VA_ARGS__}); \
  };                                                                             \
  inline std::ostream& operator<<(std::ostream& os, E e) {                       \
    return os << wordOf(e);                                                      \
  }

enum class RoomErrorCode {
  codeInvalid,
  rateLimited,
  untrusted,
  unreachable,
  localModeOnly,
  hostGuard,
  cableInUse,
  roomFull,
  busy,
  hostRequired,
  noOffer,
  holdEnded,
  clock,
  badRequest,
  unsupported,
  denied,
  protocol,
  internal,
  codeRequired,
};
TAL_PONTIQ_WORDS(RoomErrorCode, "code-invalid", "rate-limited", "untrusted", "unreachable", "local-mode-only",
                 "host-guard", "cable-in-use", "room-full", "busy", "host-required", "no-offer", "hold-ended", "clock",
                 "bad-request", "unsupported", "denied", "protocol", "internal", "code-required")

enum class RoomOp { browse, link, profile, present, accept, decline, leave, audio, host, control, layout };
TAL_PONTIQ_WORDS(RoomOp, "browse", "link", "profile", "present", "accept", "decline", "leave", "audio", "host",
                 "control", "layout")

enum class RoomCloseReason {
  left,
  released,
  revoked,
  expired,
  superseded,
  holdEnded,
  helloRejected,
  helloTimeout,
  dtlsMismatch,
  dtlsTimeout,
  peerBye,
  transportClosed,
  cable,
};
TAL_PONTIQ_WORDS(RoomCloseReason, "left", "released", "revoked", "expired", "superseded", "hold-ended",
                 "hello-rejected", "hello-timeout", "dtls-mismatch", "dtls-timeout", "peer-bye", "transport-closed",
                 "cable")

enum class BrowseState { browsing, stopped, denied, failed };
TAL_PONTIQ_WORDS(BrowseState, "browsing", "stopped", "denied", "failed")

enum class LinkStep { info, grant, connecting };
TAL_PONTIQ_WORDS(LinkStep, "info", "grant", "connecting")

enum class RoomRole { owner, companion };
TAL_PONTIQ_WORDS(RoomRole, "owner", "companion")

enum class PresentStateWire { picking, presenting, stopped, cancelled, replaced, denied, failed };
TAL_PONTIQ_WORDS(PresentStateWire, "picking", "presenting", "stopped", "cancelled", "replaced", "denied", "failed")

enum class RoomRec { unknown, off, countdown, on, paused, notSaving };
TAL_PONTIQ_WORDS(RoomRec, "unknown", "off", "countdown", "on", "paused", "not-saving")

enum class RoomMic { live, muted };
TAL_PONTIQ_WORDS(RoomMic, "live", "muted")

enum class RoomAudioHealth { ok, lost };
TAL_PONTIQ_WORDS(RoomAudioHealth, "ok", "lost")

enum class RoomScreen { off, onTV, noTV };
TAL_PONTIQ_WORDS(RoomScreen, "off", "on-tv", "no-tv")

enum class HostState { none, pending, signedIn, someoneElse, unavailable };
TAL_PONTIQ_WORDS(HostState, "none", "pending", "signed-in", "someone-else", "unavailable")

enum class HostMode { shared, team };
TAL_PONTIQ_WORDS(HostMode, "shared", "team")

enum class RoomControlAction { record, pause, resume, stop };
TAL_PONTIQ_WORDS(RoomControlAction, "record", "pause", "resume", "stop")
// The number handed to the library's room-control call: 1 record … 4 stop.
constexpr uint32_t code(RoomControlAction a) {
  return static_cast<uint32_t>(a) + 1;
}

enum class RoomLayout { screen, screenNotes, screenFaces };
TAL_PONTIQ_WORDS(RoomLayout, "screen", "screen-notes", "screen-faces")

enum class RoomAudioRoute { room, laptop };
TAL_PONTIQ_WORDS(RoomAudioRoute, "room", "laptop")

enum class RoomAudioBridgeState { off, unavailable, laptop, room };
TAL_PONTIQ_WORDS(RoomAudioBridgeState, "off", "unavailable", "laptop", "room")

enum class RoomAudioPath { none, room, laptop };
TAL_PONTIQ_WORDS(RoomAudioPath, "none", "room", "laptop")

enum class DisplayNameReason { empty, tooLong, control, invisible };
TAL_PONTIQ_WORDS(DisplayNameReason, "empty", "too-long", "control", "invisible")

// A media scope; as a bit set across the protocol library's C interface.
enum class RoomScope { camera, mic, speaker, screenToTV };
TAL_PONTIQ_WORDS(RoomScope, "camera", "mic", "speaker", "screen-to-tv")

#undef TAL_PONTIQ_WORDS

constexpr uint32_t bits(RoomScope s) {
  return 1u << static_cast<uint32_t>(s);
}
uint32_t bits(const std::vector<RoomScope>& scopes);
// Camera, mic, speaker, screen-to-tv in that order for the bits set; other bits ignored.
std::vector<RoomScope> scopesFromBits(uint32_t bitSet);

// The helper's mirror of the library's status code.
enum class LibraryStatus : uint32_t {
  ok = 0,
  invalid = 1,
  capacity = 2,
  panic = 3,
  network = 4,
  refused = 5,
  protocolError = 6,
  key = 7,
  untrusted = 8,
};
constexpr std::optional<LibraryStatus> libraryStatus(uint32_t value) {
  if (value > 8) return std::nullopt;
  return static_cast<LibraryStatus>(value);
}

}  // namespace pontiq::core

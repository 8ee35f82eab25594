#pragma once
// The live half both sessions share: media and channel messages written through the peer, keyframe
// requests, and received video held back until it can be decoded. Each session keeps its own policy
// (whether it is live, what is granted, what it reports); the mechanics and their state live here.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>

#include "protocol/session/error.h"
#include "protocol/session/peer.h"
#include "protocol/session/types.h"

namespace talpontiq::session::live {

using error::SessionError;
using types::Instant;

// Where a session's live half writes: its peer and the outputs its owner polls. Made per call, so a
// moved session never holds stale references.
struct Ends {
  peer::Peer& peer;
  std::deque<types::Output>& outputs;

  // The datagrams the peer made go out in order with the other outputs.
  void move_transmits();
};

// What live media keeps between calls.
struct MediaState {
  bool video_started = false;  // delta units wait for the first keyframe written
  std::optional<uint64_t> last_audio_index;
  bool need_keyframe = true;  // received delta units wait for a keyframe
  std::optional<Instant> last_keyframe_request;
};

// One access unit on the track, after the form checks; delta units before the first keyframe are
// dropped without error.
std::expected<void, SessionError> write_video(Ends ends, MediaState& state, error::Track track,
                                              std::span<const uint8_t> unit, bool keyframe, Instant at);
// One Opus packet on the track, after the form checks; its index must rise above the last one sent.
std::expected<void, SessionError> write_audio(Ends ends, MediaState& state, error::Track track,
                                              std::span<const uint8_t> packet, uint64_t sample_index, Instant at);
// Asks the remote sender for a keyframe now.
std::expected<void, SessionError> request_keyframe(Ends ends, MediaState& state, Instant now);
// The same on the session's own account, at most once per `gap`: nothing is asked while the gap runs.
std::expected<void, SessionError> request_keyframe_within(Ends ends, MediaState& state, Instant now, Instant gap);
// One message on the channel: false when the channel's send buffer was full and the message dropped.
std::expected<bool, SessionError> send_message(Ends ends, std::span<const uint8_t> bytes);

// Whether a received video frame goes to the owner. When not, a keyframe is wanted: the frame
// follows a gap, or no keyframe came since the last one.
bool admit_video(MediaState& state, const peer::PeerEvent::Video& video);

}  // namespace talpontiq::session::live

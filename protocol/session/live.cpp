#include "protocol/session/live.h"

#include <utility>

#include "protocol/session/media_checks.h"

namespace talpontiq::session::live {

void Ends::move_transmits() {
  for (auto& d : peer.take_transmits()) outputs.push_back(types::Transmit{std::move(d)});
}

std::expected<void, SessionError> write_video(Ends ends, MediaState& state, error::Track track,
                                              std::span<const uint8_t> unit, bool keyframe, Instant at) {
  if (auto problem = media_checks::access_unit_problem(unit, keyframe))
    return std::unexpected(SessionError::InvalidMedia{*problem});
  if (!keyframe && !state.video_started) return {};
  if (auto r = ends.peer.write_video(track, at, unit); !r) return r;
  state.video_started = true;
  ends.move_transmits();
  return {};
}

std::expected<void, SessionError> write_audio(Ends ends, MediaState& state, error::Track track,
                                              std::span<const uint8_t> packet, uint64_t sample_index, Instant at) {
  if (auto problem = media_checks::opus_packet_problem(packet, state.last_audio_index, sample_index))
    return std::unexpected(SessionError::InvalidMedia{*problem});
  if (auto r = ends.peer.write_audio(track, sample_index, at, packet); !r) return r;
  state.last_audio_index = sample_index;
  ends.move_transmits();
  return {};
}

std::expected<void, SessionError> request_keyframe(Ends ends, MediaState& state, Instant now) {
  if (auto r = ends.peer.request_keyframe(); !r) return r;
  state.last_keyframe_request = now;
  ends.move_transmits();
  return {};
}

std::expected<void, SessionError> request_keyframe_within(Ends ends, MediaState& state, Instant now, Instant gap) {
  if (state.last_keyframe_request && now - *state.last_keyframe_request < gap) return {};
  return request_keyframe(ends, state, now);
}

std::expected<bool, SessionError> send_message(Ends ends, std::span<const uint8_t> bytes) {
  auto sent = ends.peer.send_on_channel(bytes);
  if (!sent) return std::unexpected(sent.error());
  ends.move_transmits();
  return *sent;
}

bool admit_video(MediaState& state, const peer::PeerEvent::Video& video) {
  if (video.keyframe) {
    state.need_keyframe = false;
    return true;
  }
  if (!video.contiguous) {
    state.need_keyframe = true;
    return false;
  }
  return !state.need_keyframe;
}

}  // namespace talpontiq::session::live

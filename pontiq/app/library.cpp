#include "pontiq/app/library.h"

#include <algorithm>

#include "tlpq_optional.h"

namespace pontiq::app {

// Function-local statics: computed once, safely even when first read from several threads.
bool libraryHasCompanions() {
  static const bool has = tlpq_shim_has_companions();
  return has;
}
bool libraryHasHosting() {
  static const bool has = tlpq_shim_has_hosting();
  return has;
}
bool libraryHasCable() {
  static const bool has = tlpq_shim_has_cable();
  return has;
}
bool libraryHasLayouts() {
  static const bool has = tlpq_shim_has_layouts();
  return has;
}

namespace {

std::optional<std::string> copied(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// The event as the link road sees it; none for what the road has no use for.
std::optional<LibraryEvent> translate(LinkHub& hub, const tlpq_event& e) {
  using namespace library_events;
  switch (e.kind) {
    case TLPQ_EVENT_CONNECTED:
      return Connected{e.scopes, tlpq_shim_event_role(&e)};
    case TLPQ_EVENT_AUDIO:
      // Never through the command queue: the writer only tries its lock, so this never blocks.
      if (e.pcm != nullptr && e.pcm_len > 0 && hub.roomMic) {
        const auto count = static_cast<int64_t>(std::min<size_t>(e.pcm_len, kMaxRoomAudioSamples));
        hub.roomMic->write(e.pcm, count, hub.generation);
      }
      return std::nullopt;
    case TLPQ_EVENT_CLOSED:
      return Closed{copied(e.text), copied(e.detail)};
    case TLPQ_EVENT_KEYFRAME_WANTED:
      return KeyframeWanted{};
    case TLPQ_EVENT_ROOM_STATE:
      return Room{e.rec, e.countdown_s, e.flags};
    case TLPQ_EVENT_OFFERED:
      if (!libraryHasCompanions()) return std::nullopt;
      return Offered{tlpq_shim_event_offer(&e), tlpq_shim_event_offer_expires_s(&e)};
    case TLPQ_EVENT_OFFER_WITHDRAWN:
      if (!libraryHasCompanions()) return std::nullopt;
      return OfferWithdrawn{tlpq_shim_event_offer(&e)};
    case TLPQ_EVENT_PRESENTING_REPLACED:
      if (!libraryHasCompanions()) return std::nullopt;
      return PresentEnded{};
    case TLPQ_EVENT_HOST_STATE:
      if (!libraryHasHosting()) return std::nullopt;
      return Host{copied(e.text)};
    default:  // video, grant renewed, and kinds this helper does not know
      return std::nullopt;
  }
}

}  // namespace

extern "C" void libraryEventTrampoline(void* context, const tlpq_event* event) {
  if (context == nullptr || event == nullptr) return;
  auto* hub = static_cast<LinkHub*>(context);
  // Nothing may unwind into the library's thread.
  try {
    const std::shared_ptr<LinkHub> keep = hub->weak_from_this().lock();  // alive for the call
    if (auto translated = translate(*hub, *event)) hub->deliver(hub->generation, std::move(*translated));
  } catch (...) {
  }
}

audio::SpeakerSendResult SpeakerSession::send(const int16_t* samples, int64_t count) {
  std::shared_ptr<SessionHolder> holder;
  {
    std::lock_guard g(lock_);
    holder = holder_;
  }
  if (!holder) return audio::SpeakerSendResult::failed;
  return holder->with([&](tlpq_session* session) {
    if (session == nullptr || count <= 0) return audio::SpeakerSendResult::failed;
    const tlpq_status status = tlpq_shim_session_send_speaker_pcm(session, samples, static_cast<size_t>(count));
    if (status == TLPQ_OK) return audio::SpeakerSendResult::sent;
    if (status == TLPQ_BUFFER_TOO_SMALL) return audio::SpeakerSendResult::dropped;
    return audio::SpeakerSendResult::failed;
  });
}

}  // namespace pontiq::app

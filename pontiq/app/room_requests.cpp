// The parent's small requests in the room: the chirp of a visible box, the display name, hosting,
// room control, team and layout, and the library's host-state reports. All but the chirp's network
// part run on the command queue; their library calls return at once.

#include <fmt/format.h>

#include "pontiq/app/box_contact.h"
#include "pontiq/app/helper_app.h"
#include "pontiq/core/chirp.h"
#include "pontiq/core/host_state.h"
#include "pontiq/core/rules.h"

namespace pontiq::app {

using namespace pontiq::core;

void HelperApp::requestChirp(const std::string& boxID) {
  const std::optional<FoundRoom> room = browser_ ? browser_->room(boxID) : std::nullopt;
  if (!room) {
    log(chirpLogLine(0, {}));
    return;
  }
  std::weak_ptr<HelperApp*> weak = self_;
  const LinkRoadServices& road = roadServicesOnQueue();
  chirpQueue_->async([this, weak, &road, room = *room] {
    const auto target = road.resolve ? road.resolve(room, kResolveTimeoutSeconds) : std::nullopt;
    const auto url = target ? serviceURL(target->host, target->port, room.advert.https()) : std::nullopt;
    if (!url) {
      log(chirpLogLine(0, {}));
      return;
    }
    const ChirpAnswer answer =
        road.http ? ChirpPost(*road.http).post(*url, room.advert.certSHA256, kBoxRequestTimeoutSeconds) : ChirpAnswer{};
    log(chirpLogLine(answer.status, answer.body));
    if (chirpOutcome(answer.status, answer.body) != ChirpOutcome::autoLinkOff) return;
    queue_->async([weak, boxID = room.advert.boxID, token = room.appearance] {
      const auto self = weak.lock();
      if (!self || !*self) return;
      HelperApp& app = **self;
      // Only the appearance the chirp was made for takes the answer.
      if (app.browser_) app.browser_->recordAutoLinkAnswer(boxID, token, false);
    });
  });
}

void HelperApp::sendProfile(const std::optional<std::string>& displayName) {
  const auto link = liveLink(RoomOp::profile, true);
  if (!link) return;
  bool hadSession = false;
  const tlpq_status status = link->holder->with([&](tlpq_session* s) {
    if (s == nullptr) return TLPQ_BOX_UNREACHABLE;
    hadSession = true;
    return tlpq_shim_session_set_display_name(s, displayName ? displayName->c_str() : nullptr);
  });
  if (status != TLPQ_OK && hadSession) {
    emit(events::Error{RoomOp::profile, errorCode(status, RoomOp::profile), std::nullopt});
  }
  // The name itself never reaches the log.
  log(fmt::format("room_link.profile shown={} status={}", displayName ? "true" : "false",
                  static_cast<uint32_t>(status)));
}

void HelperApp::hostCall(RoomOp op, const std::string& name, const std::function<tlpq_status(tlpq_session*)>& call) {
  if (!libraryHasHosting()) {
    emit(events::Error{op, RoomErrorCode::unsupported, std::nullopt});
    return;
  }
  const auto link = liveLink(op, false);
  if (!link) return;
  bool hadSession = false;
  const tlpq_status status = link->holder->with([&](tlpq_session* s) {
    if (s == nullptr) return TLPQ_BOX_UNREACHABLE;
    hadSession = true;
    return call(s);
  });
  if (!hadSession) {
    emit(events::Error{op, RoomErrorCode::badRequest, std::nullopt});
  } else if (status != TLPQ_OK) {
    emit(events::Error{op, errorCode(status, op), std::nullopt});
  }
  log(fmt::format("room_link.{} status={}", name, static_cast<uint32_t>(status)));
}

void HelperApp::sendLayout(RoomLayout layout) {
  if (!libraryHasLayouts()) {
    emit(events::Error{RoomOp::layout, RoomErrorCode::unsupported, std::nullopt});
    return;
  }
  const auto link = lifecycle_.current();
  if (!link || link->phase != Link::Phase::live) {
    log("room_link.layout_rejected reason=no-live-link");
    emit(events::Error{RoomOp::layout, RoomErrorCode::unreachable, std::nullopt});
    return;
  }
  const std::string text(wordOf(layout));
  const tlpq_status status = link->holder->with([&](tlpq_session* s) {
    return s == nullptr ? TLPQ_BOX_UNREACHABLE : tlpq_shim_session_set_layout(s, text.c_str());
  });
  if (status != TLPQ_OK) emit(events::Error{RoomOp::layout, errorCode(status, RoomOp::layout), std::nullopt});
  log(fmt::format("room_link.layout layout={} ok={}", text, status == TLPQ_OK ? "true" : "false"));
}

void HelperApp::hostState(const std::optional<std::string>& json) {
  const auto fields = json ? hostStateFields(*json) : std::nullopt;
  if (!fields) {
    log("room_link.host_dropped reason=malformed");
    return;
  }
  emit(events::Host{*fields});
  // The user code, the verification address and the identities stay out of the log.
  log(fmt::format("room_link.host state={} mode={} teams={}", wordOf(fields->state), wordOf(fields->mode),
                  fields->teams ? fields->teams->size() : 0));
}

}  // namespace pontiq::app

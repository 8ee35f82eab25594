#include "pontiq/core/events.h"

#include <algorithm>

#include "pontiq/core/unicode.h"

namespace pontiq::core {
namespace {

template <typename E>
Json word(E e) {
  return Json(wordOf(e));
}

template <typename E>
Json wordOrNull(const std::optional<E>& e) {
  return e ? word(*e) : Json();
}

struct Encoder {
  Json::Object operator()(const events::Hello& e) const {
    return {{"type", "room_hello"},
            {"version", roomHelperProtocolVersion},
            {"abi_version", e.abiVersion},
            {"companions", e.companions},
            {"secure_enclave", e.secureEnclave},
            {"hosting", e.hosting},
            {"cable", e.cable},
            {"layouts", e.layouts}};
  }
  Json::Object operator()(const events::Found& e) const {
    return {{"type", "room_found"}, {"box_id", e.boxID}, {"room", e.room},
            {"https", e.https},     {"cable", e.cable},  {"auto_link", e.autoLink}};
  }
  Json::Object operator()(const events::Lost& e) const { return {{"type", "room_lost"}, {"box_id", e.boxID}}; }
  Json::Object operator()(const events::BrowseStateChanged& e) const {
    return {{"type", "room_browse_state"}, {"state", word(e.state)}};
  }
  Json::Object operator()(const events::LinkProgress& e) const {
    return {{"type", "room_link_progress"}, {"step", word(e.step)}};
  }
  Json::Object operator()(const events::Linked& e) const {
    Json::Array scopes;
    for (RoomScope s : e.scopes) scopes.push_back(word(s));
    return {{"type", "room_linked"}, {"box_id", e.boxID},           {"room_name", e.roomName},
            {"role", word(e.role)},  {"scopes", std::move(scopes)}, {"fingerprint", e.fingerprint},
            {"roles", e.roles}};
  }
  Json::Object operator()(const events::State& e) const {
    Json::Object o{{"type", "room_state"},
                   {"rec", word(e.fields.rec)},
                   {"mic", wordOrNull(e.fields.mic)},
                   {"audio", wordOrNull(e.fields.audio)},
                   {"screen", wordOrNull(e.fields.screen)}};
    if (e.fields.countdownS) o.emplace("countdown_s", *e.fields.countdownS);
    return o;
  }
  Json::Object operator()(const events::Offered& e) const {
    return {{"type", "room_offered"}, {"offer", e.offer}, {"expires_in_s", e.expiresInS}};
  }
  Json::Object operator()(const events::OfferWithdrawn& e) const {
    return {{"type", "room_offer_withdrawn"}, {"offer", e.offer}};
  }
  Json::Object operator()(const events::PresentState& e) const {
    return {{"type", "room_present_state"}, {"state", word(e.state)}};
  }
  Json::Object operator()(const events::Audio& e) const {
    return {{"type", "room_audio"}, {"mic_muted", e.micMuted}, {"speaker_muted", e.speakerMuted}, {"marker", e.marker}};
  }
  Json::Object operator()(const events::AudioBridge& e) const {
    return {{"type", "room_audio_bridge"},
            {"state", word(e.status.state)},
            {"mic_in_use", e.status.micInUse},
            {"speaker_in_use", e.status.speakerInUse},
            {"tap", e.status.tap}};
  }
  Json::Object operator()(const events::Closed& e) const {
    Json::Object o{{"type", "room_closed"}, {"reason", word(e.reason)}};
    if (e.detail) o.emplace("detail", truncateUTF16(*e.detail, 200));
    return o;
  }
  Json::Object operator()(const events::Error& e) const {
    Json::Object o{{"type", "room_error"}, {"op", word(e.op)}, {"code", word(e.code)}};
    if (e.retryAfter) o.emplace("retry_after", std::clamp<int64_t>(*e.retryAfter, 0, 3600));
    return o;
  }
  Json::Object operator()(const events::Host& e) const {
    const HostStateFields& f = e.fields;
    Json::Object o{{"type", "room_host"}, {"state", word(f.state)}, {"mode", word(f.mode)}};
    if (f.userCode) o.emplace("user_code", *f.userCode);
    if (f.verificationURI) o.emplace("verification_uri", *f.verificationURI);
    if (f.expiresInS) o.emplace("expires_in_s", *f.expiresInS);
    if (f.userID) o.emplace("user_id", *f.userID);
    if (f.teamID) o.emplace("team_id", *f.teamID ? Json(**f.teamID) : Json());
    if (f.teams) {
      Json::Array teams;
      for (const auto& t : *f.teams) {
        Json team = Json::emptyObject();
        team.asObject()->insert_or_assign("id", Json(t.id));
        team.asObject()->insert_or_assign("name", Json(t.name));
        teams.push_back(std::move(team));
      }
      o.emplace("teams", std::move(teams));
    }
    if (f.reason) o.emplace("reason", *f.reason);
    return o;
  }
};

}  // namespace

Json::Object jsonObject(const RoomEvent& event) {
  return std::visit(Encoder{}, event);
}

}  // namespace pontiq::core

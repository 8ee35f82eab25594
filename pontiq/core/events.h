#pragma once
// Everything the helper reports to its parent other than log lines, and the JSON object each
// event becomes. The encoder is pure and total; it clamps the retry delay and cuts the detail.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pontiq/core/host_state.h"
#include "pontiq/core/json.h"
#include "pontiq/core/routing.h"
#include "pontiq/core/rules.h"
#include "pontiq/core/words.h"

namespace pontiq::core {

// The controller protocol version.
inline constexpr int64_t roomHelperProtocolVersion = 1;

namespace events {
struct Hello {
  int64_t abiVersion = 0;
  bool companions = false;
  bool secureEnclave = false;
  bool hosting = false;
  bool cable = false;
  bool layouts = false;
  bool operator==(const Hello&) const = default;
};
struct Found {
  std::string boxID;
  std::string room;
  bool https = false;
  bool cable = false;
  bool autoLink = false;
  bool operator==(const Found&) const = default;
};
struct Lost {
  std::string boxID;
  bool operator==(const Lost&) const = default;
};
struct BrowseStateChanged {
  BrowseState state;
  bool operator==(const BrowseStateChanged&) const = default;
};
struct LinkProgress {
  LinkStep step;
  bool operator==(const LinkProgress&) const = default;
};
struct Linked {
  std::string boxID;
  std::string roomName;
  RoomRole role = RoomRole::owner;
  std::vector<RoomScope> scopes;
  std::string fingerprint;
  bool roles = false;
  bool operator==(const Linked&) const = default;
};
struct State {
  RoomStateFields fields;
  bool operator==(const State&) const = default;
};
struct Offered {
  uint64_t offer = 0;
  int64_t expiresInS = 0;
  bool operator==(const Offered&) const = default;
};
struct OfferWithdrawn {
  uint64_t offer = 0;
  bool operator==(const OfferWithdrawn&) const = default;
};
struct PresentState {
  PresentStateWire state;
  bool operator==(const PresentState&) const = default;
};
struct Audio {
  bool micMuted = false;
  bool speakerMuted = false;
  bool marker = false;
  bool operator==(const Audio&) const = default;
};
struct AudioBridge {
  RoomAudioBridgeStatus status;
  bool operator==(const AudioBridge&) const = default;
};
struct Closed {
  RoomCloseReason reason;
  std::optional<std::string> detail;
  bool operator==(const Closed&) const = default;
};
struct Error {
  RoomOp op;
  RoomErrorCode code;
  std::optional<int64_t> retryAfter;
  bool operator==(const Error&) const = default;
};
struct Host {
  HostStateFields fields;
  bool operator==(const Host&) const = default;
};
}  // namespace events

using RoomEvent =
    std::variant<events::Hello, events::Found, events::Lost, events::BrowseStateChanged, events::LinkProgress,
                 events::Linked, events::State, events::Offered, events::OfferWithdrawn, events::PresentState,
                 events::Audio, events::AudioBridge, events::Closed, events::Error, events::Host>;

// The event's JSON object; its "type" key names the event.
Json::Object jsonObject(const RoomEvent& event);

}  // namespace pontiq::core

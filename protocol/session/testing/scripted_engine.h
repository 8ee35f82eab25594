#pragma once
// An engine for peer tests that does what the script says: outputs queued by the test, calls that
// throw on demand, an engine that dies, writers with chosen codecs. Nothing the real engine does on
// demand (a thrown fault, a foreign channel label, an oversized frame) is out of reach here.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/session/peer.h"

namespace talpontiq::session::testing {

struct EngineScript {
  std::deque<std::expected<rtc::RtcOutput, rtc::RtcError>> outputs;
  rtc::Instant idle_timeout = 0;  // the Timeout given once the queued outputs run out
  bool alive = true;
  // The call named here throws ("poll_output", "handle_input", "write", "create", ...).
  std::string throw_in;
  bool throw_without_text = false;
  // The call named here returns an internal error instead of throwing.
  std::string internal_in;
  rtc::Fingerprint local{"sha-256", std::vector<uint8_t>(32, 0xab)};
  std::optional<rtc::Fingerprint> remote;
  std::optional<rtc::SdpOffer> offer;  // what create_offer gives (an empty description when none)
  std::map<rtc::Mid, std::vector<rtc::PayloadParams>> writers;
  std::set<rtc::ChannelId> channels;
  bool channel_accepts = true;
  bool refuse_input = false;  // handle_input gives a transport error
  bool foreign_destination_refused = true;

  // What the peer did.
  std::vector<std::string> calls;
  std::vector<rtc::Input> inputs;
  struct Written {
    rtc::Mid mid;
    uint8_t payload_type;
    rtc::MediaTime time;
    size_t size;
  };
  std::vector<Written> written;
  std::vector<rtc::Mid> keyframe_requests;
  std::vector<std::vector<uint8_t>> channel_writes;
  std::vector<rtc::SocketAddress> candidates;
  int closes = 0;
  int disconnects = 0;
  int media_added = 0;
};

// An engine factory running on the script (shared with the test).
peer::EngineFactory scripted_engine(std::shared_ptr<EngineScript> script);

}  // namespace talpontiq::session::testing

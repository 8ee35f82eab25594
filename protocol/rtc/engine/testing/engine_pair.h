#pragma once
// Two engines as the two sides of a session use them: the client (full ICE, offers camera and
// mic to receive, speaker and screen to send, and the data channel) and the box (ICE-lite,
// answers). They run either on a simulated network on virtual time or over real UDP sockets
// on loopback; tests and the benchmark share this.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/testing/sim_network.h"

namespace talpontiq::rtc::testing {

// The committed 1080p H.264 stream of the media layer's tests, one access unit per frame (NAL
// units behind four-byte start codes, as the depacketiser gives them back).
struct FixtureUnit {
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};
const std::vector<FixtureUnit>& fixtureAccessUnits();

// The codecs and settings a session's side configures.
RtcConfig clientConfig();
RtcConfig boxConfig();

struct EngineEnd {
  std::unique_ptr<Rtc> rtc;
  SocketAddress address;
  std::vector<RtcEvent> events;
  std::vector<RtcError> errors;
  Instant timeout = 0;

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  bool connected() const { return !all<rtc_event::Connected>().empty(); }
  std::optional<ChannelId> channel() const {
    auto open = all<rtc_event::ChannelOpen>();
    if (open.empty()) return std::nullopt;
    return open.front().id;
  }
};

// The client's four media ids, in the order camera, mic, speaker, screen.
struct ClientMids {
  Mid camera, mic, speaker, screen;
};

// Makes the client's offer, has the box answer it and applies the answer. The box's events
// (media added) are collected when the pair next drains.
std::optional<ClientMids> negotiate(Rtc& client, Rtc& box, std::string* offerText = nullptr,
                                    std::string* answerText = nullptr);

class SimEnginePair {
 public:
  static constexpr Instant kStart = 1'000'000'000'000;
  explicit SimEnginePair(LinkConditions conditions = {}, uint64_t seed = 1);
  // Other settings for the two sides (their random sources are seeded here).
  SimEnginePair(RtcConfig client, RtcConfig box, LinkConditions conditions = {}, uint64_t seed = 1);

  EngineEnd& client() { return client_; }
  EngineEnd& box() { return box_; }
  SimNetwork& network() { return net_; }
  Instant now() const { return now_; }
  const ClientMids& mids() const { return mids_; }

  // Sees every datagram an engine sends, before the network does; false drops it.
  void setFilter(std::function<bool(const Datagram&)> keep) { filter_ = std::move(keep); }

  void drain(EngineEnd& e);
  void drainBoth() {
    drain(client_);
    drain(box_);
  }
  // Delivers datagrams and fires timeouts until `done` holds or `within` nanoseconds pass.
  bool runUntil(const std::function<bool()>& done, int64_t within);
  void advance(int64_t nanos) {
    runUntil([] { return false; }, nanos);
  }

 private:
  SimNetwork net_;
  EngineEnd client_;
  EngineEnd box_;
  ClientMids mids_;
  Instant now_ = kStart;
  std::function<bool(const Datagram&)> filter_;
};

}  // namespace talpontiq::rtc::testing

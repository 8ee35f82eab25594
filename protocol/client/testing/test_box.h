#pragma once
// The box's side of the HTTP API on the loopback server, for tests and benchmarks: box info, pairing on the
// protocol core's box half with a CloudSigner authority, and accept-room, decline-room and renew checking
// the client's signature over the request's bytes. Scripted raw answers (server().script) come first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client/pairing.h"
#include "protocol/client/testing/loopback_server.h"
#include "protocol/core/box.h"
#include "protocol/core/error.h"
#include "protocol/core/keys.h"
#include "protocol/core/pake.h"
#include "protocol/core/payloads.h"
#include "protocol/session/box_session.h"
#include "protocol/session/diag.h"

namespace talpontiq::client::testing {

// Options whose time-outs bound a failing test quickly; the operating system's entropy for seeds.
http::Options quick_options();
// A software client key from a fixed secret (bytes base, base+1, ...).
ClientKey client_key(uint8_t base = 1);

class TestBox {
 public:
  struct Config {
    bool tls = true;
    std::string code = "482913";
    bool roles = true;  // what the box info says
    // The role written into pairing grants when the client asked with roles; none: no role field.
    std::optional<core::messages::Role> pairing_role = core::messages::Role::Owner;
    std::optional<core::messages::Role> accept_role = core::messages::Role::Owner;
    uint64_t lifetime_s = 3600;          // of every grant issued
    std::function<uint64_t()> now = {};  // Unix seconds; the system clock when empty
    // Signs the grant of a pairing; a test may change it first (another client, another signer).
    std::function<std::vector<uint8_t>(core::messages::HoldGrant&)> sign_pairing_grant = {};
    // Rewrites the raw answer to grant (the proof inside still covers the grant that was issued).
    std::function<std::string(std::string)> finish_answer = {};
    // A guest's leave ends its hold as released at once, as a room box does (which also forgets the
    // hold's hello nonces); otherwise the box waits for the client to close.
    bool release_on_leave = false;
    // Each box session event as it happens, on that session's thread (no lock held).
    std::function<void(const ::talpontiq::session::types::SessionEvent&)> on_event = {};
  };

  // A request signed by the client, as the box received it.
  struct SignedRequest {
    std::string path;
    std::string body;
    std::vector<uint8_t> signed_bytes;  // rebuilt here from the body
    std::vector<uint8_t> signature;
    core::messages::PublicKey65 client_pub{};
    bool verified = false;
  };

  // What the box's side of the media sessions saw, across all of them. A box that runs for hours keeps the
  // counts and only the latest events, units and packets (at least kSeenKept of each, at most twice that).
  static constexpr size_t kSeenKept = 512;
  struct Seen {
    std::vector<std::string> events;  // box session event names in order: "Live", "ScreenVideo", "Leave", ...
    std::vector<std::vector<uint8_t>> screen_units;
    std::vector<std::vector<uint8_t>> speaker_packets;
    size_t screen_count = 0;          // every unit so far
    size_t speaker_count = 0;         // every packet so far
    size_t leaves = 0;                // "Leave" events so far
    size_t presents_on = 0;           // Present messages asking the box to show the guest, so far
    size_t presents_off = 0;          // and asking it to stop
    std::vector<std::string> closed;  // each ended session's detail
    size_t sessions = 0;              // signalling connections taken
    size_t live = 0;                  // sessions live now
  };

  explicit TestBox(Config config);
  TestBox() : TestBox(Config{}) {}
  ~TestBox();
  TestBox(const TestBox&) = delete;
  TestBox& operator=(const TestBox&) = delete;

  // The signalling side at "/pontiq": each session gets a UDP socket on 127.0.0.1 and a box session
  // (ICE-lite), woken at least every 500 ms. Each call below acts on every session live at the time.
  Seen seen() const;
  // True once `done` holds, polled every few milliseconds for at most `within`.
  bool wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds within) const;
  void send_room_state(const core::messages::RoomState& state);
  void offer_room(uint64_t offer, uint64_t expires_in_s);
  void withdraw_offer(uint64_t offer);
  void replace_present();
  void send_video(std::vector<uint8_t> unit, bool keyframe);
  // One Opus packet of a 20 ms frame, as room audio following the last one each session got.
  void send_audio(std::vector<uint8_t> packet);
  // Released and revoked end the hold at once. Expired runs the box's clock past every grant it issued and
  // superseded raises the grant epoch: the sessions end so at their next tick, as a real box's would.
  void close_sessions(core::session::CloseReason reason);
  // Each session checks the box's clock, epoch and ended holds now, as at its next tick; what is asked
  // of the sessions after this call meets them in that state.
  void tick_now();
  // A text frame as it stands, valid signal or not.
  void send_raw_signal(std::string text);
  // Stop (or resume) reading the signalling connections.
  void set_reading(bool on);
  // A hostile box on the signalling connections (plain only): pings written as fast as the socket takes
  // them, pings at about 0.8 MB/s, or a text message begun and followed by empty continuations for ever.
  enum class Flood : uint8_t { None, Pings, SlowPings, EmptyContinuations };
  void flood(Flood kind);
  // When an offer is accepted, the sessions live at the time are told they were superseded.
  void set_supersede_on_accept(bool on);
  const core::verify::BoxConfig& box_config() const { return box_config_; }

  LoopbackServer& server() { return server_; }
  Url base_url() const;
  std::optional<tls::CertPin> pin() const;
  http::Authority authority() const;
  http::AuthorityFingerprint authority_fingerprint() const {
    return http::AuthorityFingerprint::of(signer_.public_key());
  }
  const core::keys::CloudSigner& signer() const { return signer_; }
  void set_lifetime(uint64_t seconds);
  void set_accept_role(std::optional<core::messages::Role> role);

  // A grant of this box's authority for `client_pub`.
  std::vector<uint8_t> issue(const core::messages::PublicKey65& client_pub, core::messages::ScopeSet scopes,
                             std::optional<core::messages::Role> role, const std::string& hold_id, uint64_t exp) const;
  core::messages::HoldGrant grant_record(const core::messages::PublicKey65& client_pub, core::messages::ScopeSet scopes,
                                         std::optional<core::messages::Role> role, const std::string& hold_id,
                                         uint64_t exp) const;
  std::vector<SignedRequest> signed_requests() const;

 private:
  struct Pairing {
    core::pake::BoxPending pending;
    core::messages::PublicKey65 client_pub{};
    std::vector<std::string> words;
    bool roles = false;
  };
  Reply handle(const Recorded& r);
  Reply pairing_start(const std::string& body);
  Reply pairing_finish(const std::string& body);
  Reply signed_request(const Recorded& r);
  uint64_t now() const;

  struct Media;
  using Action = std::function<void(Media&)>;
  void post(Action a);
  void take_signaling(Connection c);
  void run_media(std::shared_ptr<Media> m, Connection c);

  Config config_;
  core::keys::CloudSigner signer_;
  core::keys::BoxIdentity identity_;
  core::verify::BoxConfig box_config_;
  core::verify::BoxState box_state_{256};  // under mutex_
  std::vector<std::shared_ptr<Media>> media_;
  std::vector<std::thread> media_threads_;
  Seen seen_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reading_{true};
  std::atomic<Flood> flood_{Flood::None};
  std::atomic<bool> supersede_on_accept_{false};
  std::atomic<uint64_t> clock_skip_{0};  // seconds the box's clock was run forward
  std::atomic<uint64_t> epoch_{1};  // of every grant issued; the box's sessions tick with it
  mutable std::mutex mutex_;
  std::map<std::string, Pairing> pairings_;
  std::map<std::string, core::messages::PublicKey65> clients_;  // by client fingerprint bytes
  std::vector<SignedRequest> signed_;
  uint64_t holds_ = 0;
  LoopbackServer server_;
};

}  // namespace talpontiq::client::testing

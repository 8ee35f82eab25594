#include "protocol/client/testing/test_box.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "protocol/core/cose.h"
#include "protocol/core/verify.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::testing {
namespace {

using Json = nlohmann::json;
using core::messages::Role;
using core::messages::Scope;
using core::messages::ScopeSet;

std::string b64(std::span<const uint8_t> b) {
  return session::signal::encode(b);
}

std::vector<uint8_t> unb64(const std::string& s) {
  return session::signal::decode(s).value_or(std::vector<uint8_t>{});
}

std::array<uint8_t, 32> fixed_seed(uint8_t base) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(base + i);
  return s;
}

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> a{};
  [[maybe_unused]] auto n = getrandom(a.data(), a.size(), 0);
  return a;
}

Reply json_reply(int status, const Json& j) {
  return Reply::http(status, j.dump());
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

http::Options quick_options() {
  const std::chrono::milliseconds t(2000);
  return http::Options{{t, t, t}, t, {}, os_entropy};
}

ClientKey client_key(uint8_t base) {
  std::array<uint8_t, 32> secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(base + i);
  return *ClientKey::from_secret(secret);
}

TestBox::TestBox(Config config)
    : config_(std::move(config)),
      signer_("test-authority", fixed_seed(7)),
      identity_(core::keys::BoxIdentity::from_seed(fixed_seed(9))),
      box_config_{
          "box-test",
          signer_.sign_box_cert(
              core::messages::BoxCert{"box-test", "test-room", identity_.public_key(), 0, uint64_t{4} << 32}),
          core::keys::TrustedCloudKeys(*core::keys::TrustedKey::create(signer_.kid(), signer_.public_key())),
          identity_,
          identity_.fingerprint(),
          /*skew=*/60,
          /*hello_timeout=*/10,
          /*connect_timeout=*/20,
          /*max_grant_lifetime=*/86400,
          /*max_offline_cap=*/3600,
          ScopeSet{Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv},
      },
      server_(LoopbackServer::Config{.tls = config_.tls}) {
  server_.set_handler([this](const Recorded& r) { return handle(r); });
}

Url TestBox::base_url() const {
  return *Url::parse(server_.base_url());
}

std::optional<tls::CertPin> TestBox::pin() const {
  if (!config_.tls) return std::nullopt;
  return *tls::CertPin::parse(server_.pin_text());
}

http::Authority TestBox::authority() const {
  return {signer_.kid(), signer_.public_key()};
}

void TestBox::set_lifetime(uint64_t seconds) {
  std::lock_guard lock(mutex_);
  config_.lifetime_s = seconds;
}

void TestBox::set_accept_role(std::optional<Role> role) {
  std::lock_guard lock(mutex_);
  config_.accept_role = role;
}

uint64_t TestBox::now() const {
  const uint64_t skip = clock_skip_.load();
  if (config_.now) return config_.now() + skip;
  return skip + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::vector<uint8_t> TestBox::issue(const core::messages::PublicKey65& client_pub, ScopeSet scopes,
                                    std::optional<Role> role, const std::string& hold_id, uint64_t exp) const {
  return signer_.sign_grant(grant_record(client_pub, scopes, role, hold_id, exp));
}

core::messages::HoldGrant TestBox::grant_record(const core::messages::PublicKey65& client_pub, ScopeSet scopes,
                                                std::optional<Role> role, const std::string& hold_id,
                                                uint64_t exp) const {
  core::messages::HoldGrant g;
  g.hold_id = hold_id;
  g.box_id = "box-test";
  g.box_fp = identity_.fingerprint().bytes();
  g.client_fp = core::keys::Fingerprint::of(client_pub).bytes();
  g.scopes = scopes;
  g.context = core::messages::Context::Host;
  g.epoch = epoch_.load();
  g.iat = now();
  g.exp = exp;
  g.role = role;
  return g;
}

std::vector<TestBox::SignedRequest> TestBox::signed_requests() const {
  std::lock_guard lock(mutex_);
  return signed_;
}

std::optional<Reply> signaling_upgrade(const Recorded& r, std::function<void(Connection)> take);

Reply TestBox::handle(const Recorded& r) {
  try {
    if (auto upgrade = signaling_upgrade(r, [this](Connection c) { take_signaling(std::move(c)); })) return *upgrade;
    if (r.method == "GET" && r.target == "/api/pontiq/info") {
      Json info = {{"box_id", "box-test"},
                   {"room_name", "Test Room"},
                   {"room_slug", "test-room"},
                   {"authority", {{"kid", signer_.kid()}, {"public_key", b64(signer_.public_key())}}},
                   {"signaling_path", "/pontiq"},
                   {"code_digits", config_.code.size()},
                   {"scopes", {"camera", "mic", "speaker", "screen-to-tv"}},
                   {"roles", config_.roles}};
      return json_reply(200, info);
    }
    if (r.method != "POST") return json_reply(405, {{"error", "method"}});
    if (r.target == "/api/pontiq/grant/start") return pairing_start(r.body);
    if (r.target == "/api/pontiq/grant") return pairing_finish(r.body);
    if (r.target == "/api/pontiq/accept-room" || r.target == "/api/pontiq/decline-room" ||
        r.target == "/api/pontiq/renew") {
      return signed_request(r);
    }
  } catch (const std::exception&) {
    return json_reply(400, {{"error", "bad request"}});
  }
  return json_reply(404, {{"error", "no such thing"}});
}

Reply TestBox::pairing_start(const std::string& body) {
  const Json j = Json::parse(body);
  const auto pub = unb64(j.at("client_public_key").get<std::string>());
  if (pub.size() != 65) return json_reply(400, {{"error", "client key"}});
  Pairing p{{}, {}, j.at("scopes").get<std::vector<std::string>>(), j.contains("roles")};
  std::copy(pub.begin(), pub.end(), p.client_pub.begin());
  std::vector<core::cbor::Bytes> client_messages;
  for (const auto& m : j.at("messages")) client_messages.push_back(unb64(m.get<std::string>()));
  const std::vector<core::cbor::Bytes> codes{core::cbor::Bytes(config_.code.begin(), config_.code.end())};
  auto pending = core::pake::box_start(random_array<32>(), codes, p.client_pub, signer_.public_key(), client_messages);
  if (!pending) return json_reply(400, {{"error", "pake"}});
  p.pending = std::move(*pending);
  const auto session = random_array<16>();
  Json messages = Json::array();
  for (const auto& m : p.pending.messages()) messages.push_back(b64(m));
  const std::string session_text = b64(session);
  std::lock_guard lock(mutex_);
  pairings_.emplace(session_text, std::move(p));
  return json_reply(200, {{"session", session_text}, {"messages", messages}});
}

Reply TestBox::pairing_finish(const std::string& body) {
  const Json j = Json::parse(body);
  const std::string session_text = j.at("session").get<std::string>();
  std::unique_lock lock(mutex_);
  auto it = pairings_.find(session_text);
  if (it == pairings_.end()) return json_reply(404, {{"error", "no such session"}});
  Pairing p = std::move(it->second);
  pairings_.erase(it);
  const uint64_t lifetime = config_.lifetime_s;
  const uint64_t hold = ++holds_;
  clients_[b64(core::keys::Fingerprint::of(p.client_pub).bytes())] = p.client_pub;
  lock.unlock();

  std::vector<core::cbor::Bytes> confirmations;
  for (const auto& c : j.at("confirm")) confirmations.push_back(unb64(c.get<std::string>()));
  core::pake::SessionId sid{};
  const auto sid_bytes = unb64(session_text);
  std::copy(sid_bytes.begin(), sid_bytes.end(), sid.begin());
  auto proof = std::move(p.pending).verify(sid, p.words, confirmations);
  if (!proof) return json_reply(403, {{"error", "wrong code"}});

  ScopeSet scopes;
  for (const auto& w : p.words) {
    if (auto s = Scope::from_wire(w)) scopes.insert(*s);
  }
  const uint64_t exp = now() + lifetime;
  const std::string hold_id = fmt::format("hold-{}", hold);
  std::vector<uint8_t> grant;
  if (config_.sign_pairing_grant) {
    core::messages::HoldGrant g =
        grant_record(p.client_pub, scopes, p.roles ? config_.pairing_role : std::nullopt, hold_id, exp);
    grant = config_.sign_pairing_grant(g);
  } else {
    grant = issue(p.client_pub, scopes, p.roles ? config_.pairing_role : std::nullopt, hold_id, exp);
  }
  Reply reply = json_reply(200, {{"confirm", b64(proof->grant_tag(grant))},
                                 {"slot", proof->slot},
                                 {"grant", b64(grant)},
                                 {"hold_id", hold_id},
                                 {"scopes", p.words},
                                 {"expires_at", exp}});
  if (config_.finish_answer) reply.raw = config_.finish_answer(reply.raw);
  return reply;
}

Reply TestBox::signed_request(const Recorded& r) {
  const Json j = Json::parse(r.body);
  const auto grant_bytes = unb64(j.at("grant").get<std::string>());
  const uint64_t ts = j.at("ts").get<uint64_t>();
  SignedRequest rec{r.target, r.body, {}, unb64(j.at("signature").get<std::string>()), {}, false};

  // The box's own reading of the signed bytes, built from the body.
  std::string_view label = core::pake::kRenewLabel;
  if (r.target.ends_with("accept-room")) label = core::pake::kRoomAcceptLabel;
  if (r.target.ends_with("decline-room")) label = core::pake::kRoomDeclineLabel;
  rec.signed_bytes.assign(label.begin(), label.end());
  rec.signed_bytes.insert(rec.signed_bytes.end(), grant_bytes.begin(), grant_bytes.end());
  put_be(rec.signed_bytes, ts, 8);
  if (j.contains("offer")) put_be(rec.signed_bytes, j.at("offer").get<uint64_t>(), 8);
  std::vector<std::string> words;
  if (j.contains("scopes")) {
    words = j.at("scopes").get<std::vector<std::string>>();
    for (const auto& w : words) {
      put_be(rec.signed_bytes, w.size(), 4);
      rec.signed_bytes.insert(rec.signed_bytes.end(), w.begin(), w.end());
    }
  }

  const core::keys::TrustedCloudKeys trusted(*core::keys::TrustedKey::create(signer_.kid(), signer_.public_key()));
  auto old = core::verify::verify_grant(trusted, grant_bytes);
  std::unique_lock lock(mutex_);
  if (old) {
    auto known = clients_.find(b64(old->client_fp));
    if (known != clients_.end()) {
      rec.client_pub = known->second;
      rec.verified = core::cose::verify_es256_message(rec.signed_bytes, rec.client_pub, rec.signature);
    }
  }
  signed_.push_back(rec);
  const uint64_t lifetime = config_.lifetime_s;
  const auto accept_role = config_.accept_role;
  lock.unlock();
  if (!rec.verified) return json_reply(401, {{"error", "bad signature"}});

  if (r.target.ends_with("decline-room")) return json_reply(200, {{"declined", true}});
  const uint64_t exp = now() + lifetime;
  ScopeSet scopes = old->scopes;
  std::optional<Role> role = old->role;
  std::string hold_id = old->hold_id;
  if (r.target.ends_with("accept-room")) {
    scopes = ScopeSet();
    for (const auto& w : words) {
      if (auto s = Scope::from_wire(w)) scopes.insert(*s);
    }
    role = accept_role;
    // The room taken over is a hold of its own: ending the hold it was offered on (a leave the box
    // answers by releasing it) leaves the new link running.
    lock.lock();
    hold_id = fmt::format("hold-{}", ++holds_);
    lock.unlock();
    // The accepted grant's epoch retires every older grant: their sessions end as superseded.
    if (supersede_on_accept_) ++epoch_;
  }
  const auto grant = issue(rec.client_pub, scopes, role, hold_id, exp);
  Json scope_words = Json::array();
  for (auto w : scopes.words()) scope_words.push_back(std::string(w));
  return json_reply(200, {{"grant", b64(grant)}, {"hold_id", hold_id}, {"scopes", scope_words}, {"expires_at", exp}});
}

}  // namespace talpontiq::client::testing

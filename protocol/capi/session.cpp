// Linking to a box and the calls on a linked session: each checks its arguments in a fixed order,
// then hands the work to the session runtime; events come back through the forwarder below.

#include <cstring>
#include <string>
#include <string_view>

#include "protocol/capi/abi.h"
#include "protocol/capi/handles.h"
#include "protocol/client/detail/text.h"
#include "protocol/client/http.h"
#include "protocol/client/pairing.h"
#include "protocol/client/tls.h"
#include "protocol/client/url.h"
#include "protocol/core/error.h"

namespace talpontiq::ffi {

namespace client = ::talpontiq::client;
using client::session::ClientEvent;
using client::session::Session;
using core::messages::Scope;

tlpq_status status_of(const client::Error& e) {
  using K = client::Error::Kind;
  switch (e.kind) {
    case K::BoxUrl:
    case K::InvalidScopes:
      return TLPQ_INVALID_ARGUMENT;
    case K::Http:
    case K::Signaling:
    case K::Network:
      return TLPQ_BOX_UNREACHABLE;
    case K::Refused:
      return TLPQ_BOX_REFUSED;
    case K::Unexpected:
    case K::Session:
      return TLPQ_BOX_PROTOCOL;
    case K::Key:
      return TLPQ_KEY_UNUSABLE;
    case K::WrongBox:
      return TLPQ_BOX_UNEXPECTED;
  }
  return TLPQ_INTERNAL_ERROR;
}

namespace {

// A text for C: none when it holds a NUL, which C could not see past.
std::optional<std::string> c_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

uint32_t scope_bits(const std::vector<Scope>& scopes) {
  uint32_t bits = 0;
  for (Scope s : scopes) {
    switch (s) {
      case Scope::Camera:
        bits |= 1;
        break;
      case Scope::Mic:
        bits |= 2;
        break;
      case Scope::Speaker:
        bits |= 4;
        break;
      case Scope::ScreenToTv:
        bits |= 8;
        break;
      default:
        break;
    }
  }
  return bits;
}

uint32_t flags_of(const core::messages::RoomState& r) {
  uint32_t f = 0;
  if (r.mic == core::messages::MicState::Muted) f |= TLPQ_ROOM_MIC_MUTED;
  if (r.audio == core::messages::AudioState::Lost) f |= TLPQ_ROOM_AUDIO_LOST;
  if (r.screen == core::messages::ScreenState::OnTv) f |= TLPQ_ROOM_SCREEN_ON_TV;
  if (r.screen == core::messages::ScreenState::NoTv) f |= TLPQ_ROOM_SCREEN_NO_TV;
  return f;
}

void deliver(const ClientEvent& event, tlpq_event_callback callback, void* user_data) {
  tlpq_event e{};
  std::optional<std::string> text, detail;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ClientEvent::Connected>) {
          e.kind = TLPQ_EVENT_CONNECTED;
          e.scopes = scope_bits(v.scopes);
          e.role = v.role == core::messages::Role::Companion ? 2 : 1;
          text = c_text(v.hold_id);
        } else if constexpr (std::is_same_v<V, ClientEvent::Video>) {
          e.kind = TLPQ_EVENT_VIDEO;
          e.data = v.data.empty() ? nullptr : v.data.data();
          e.data_len = v.data.size();
          e.rtp_time = v.rtp_time;
          e.keyframe = v.keyframe ? 1 : 0;
        } else if constexpr (std::is_same_v<V, ClientEvent::Audio>) {
          e.kind = TLPQ_EVENT_AUDIO;
          e.data = v.data.empty() ? nullptr : v.data.data();
          e.data_len = v.data.size();
          e.rtp_time = v.rtp_time;
          if (v.pcm && !v.pcm->empty()) {
            e.pcm = v.pcm->data();
            e.pcm_len = v.pcm->size();
          }
        } else if constexpr (std::is_same_v<V, ClientEvent::Renewed>) {
          e.kind = TLPQ_EVENT_RENEWED;
          e.expires_at = v.expires_at;
        } else if constexpr (std::is_same_v<V, ClientEvent::Closed>) {
          e.kind = TLPQ_EVENT_CLOSED;
          text = c_text(core::session::describe(v.reason));
          detail = c_text(v.detail);
        } else if constexpr (std::is_same_v<V, ClientEvent::KeyframeWanted>) {
          e.kind = TLPQ_EVENT_KEYFRAME_WANTED;
        } else if constexpr (std::is_same_v<V, ClientEvent::Room>) {
          e.kind = TLPQ_EVENT_ROOM_STATE;
          if (v.state) {
            e.rec = static_cast<uint32_t>(v.state->rec) + 1;
            e.countdown_s = v.state->countdown_s.value_or(0);
            e.flags = flags_of(*v.state);
          }
        } else if constexpr (std::is_same_v<V, ClientEvent::Offered>) {
          e.kind = TLPQ_EVENT_OFFERED;
          e.offer = v.offer;
          e.expires_in_s = v.expires_in_s;
        } else if constexpr (std::is_same_v<V, ClientEvent::OfferWithdrawn>) {
          e.kind = TLPQ_EVENT_OFFER_WITHDRAWN;
          e.offer = v.offer;
        } else if constexpr (std::is_same_v<V, ClientEvent::PresentReplaced>) {
          e.kind = TLPQ_EVENT_PRESENTING_REPLACED;
          text = "replaced";
        }
      },
      event.kind);
  e.text = text ? text->c_str() : nullptr;
  e.detail = detail ? detail->c_str() : nullptr;
  callback(user_data, &e);
}

}  // namespace

client::session::EventSink forwarder(std::shared_ptr<std::atomic<bool>> closed, tlpq_event_callback callback,
                                     void* user_data) {
  return [closed = std::move(closed), callback, user_data](ClientEvent event) {
    if (closed->load()) return;
    deliver(event, callback, user_data);
  };
}

}  // namespace talpontiq::ffi

using talpontiq::ffi::guard;
using talpontiq::ffi::guard_void;
using talpontiq::ffi::scopes_of;
using talpontiq::ffi::status_of;
using talpontiq::ffi::valid_handle;
namespace client = ::talpontiq::client;
using client::session::Session;

namespace {

bool utf8(const char* s) {
  return client::detail::is_utf8(s);
}

std::optional<std::optional<client::tls::CertPin>> pin_of(const char* text) {
  if (text == nullptr) return std::optional<client::tls::CertPin>{};
  if (!utf8(text)) return std::nullopt;
  auto pin = client::tls::CertPin::parse(text);
  if (!pin) return std::nullopt;
  return std::optional<client::tls::CertPin>(*pin);
}

// Valid handle and a session still in it; else the status to give.
std::optional<tlpq_status> holds(const tlpq_session* h) {
  if (!valid_handle(h, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
  if (!h->session) return TLPQ_BOX_UNREACHABLE;
  return std::nullopt;
}

tlpq_status result(const std::expected<void, client::session::SendError>& r) {
  return r ? TLPQ_OK : status_of(r.error());
}

// Starts a session with the handle's closed flag and forwarder, and wraps it in a new handle.
std::expected<tlpq_session*, tlpq_status> start(client::session::ClientConfig config, tlpq_event_callback callback,
                                                void* user_data) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const uint32_t role = config.grant.role == talpontiq::core::messages::Role::Companion ? 2 : 1;
  auto session = Session::connect(std::move(config), talpontiq::ffi::forwarder(closed, callback, user_data));
  if (!session) return std::unexpected(status_of(session.error()));
  auto* h = new tlpq_session{kSessionMagic, closed, std::nullopt, role, callback, user_data};
  h->session.emplace(std::move(*session));
  return h;
}

// Marks the handle closed and unusable, and takes its session out.
std::optional<Session> take(tlpq_session* h) {
  h->closed->store(true);
  h->magic = 0;
  std::optional<Session> s = std::move(h->session);
  h->session.reset();
  return s;
}

}  // namespace

extern "C" {

tlpq_status tlpq_box_fingerprint(const char* box_url, const char* cert_pin, char* out, size_t capacity,
                                 size_t* out_len) {
  return guard([&]() -> tlpq_status {
    auto buffer = tal::abi::output(out, capacity, out_len);
    if (!buffer) return TLPQ_INVALID_ARGUMENT;
    if (capacity > 0 && tal::abi::overlaps({out, capacity}, {out_len, sizeof *out_len})) return TLPQ_INVALID_ARGUMENT;
    if (box_url == nullptr || !utf8(box_url)) return TLPQ_INVALID_ARGUMENT;
    auto url = client::Url::parse(box_url);
    if (!url) return TLPQ_INVALID_ARGUMENT;
    auto pin = pin_of(cert_pin);
    if (!pin) return TLPQ_INVALID_ARGUMENT;
    auto info = client::http::fetch_info(*url, *pin);
    if (!info) return status_of(info.error());
    const std::string text = info->fingerprint.text();
    if (capacity <= text.size()) return TLPQ_BUFFER_TOO_SMALL;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *out_len = text.size();
    return TLPQ_OK;
  });
}

tlpq_status tlpq_connect(const char* box_url, const char* cert_pin, const char* pairing_code, const tlpq_key* key,
                         uint32_t scopes, const char* expected_fingerprint, tlpq_event_callback callback,
                         void* user_data, tlpq_session** out) {
  return guard([&]() -> tlpq_status {
    if (box_url == nullptr || callback == nullptr) return TLPQ_INVALID_ARGUMENT;
    if (!utf8(box_url)) return TLPQ_INVALID_ARGUMENT;
    if (pairing_code == nullptr || !utf8(pairing_code)) return TLPQ_INVALID_ARGUMENT;
    auto url = client::Url::parse(box_url);
    if (!url) return TLPQ_INVALID_ARGUMENT;
    std::optional<client::http::AuthorityFingerprint> expected;
    if (expected_fingerprint != nullptr) {
      if (!utf8(expected_fingerprint)) return TLPQ_INVALID_ARGUMENT;
      auto fp = client::http::AuthorityFingerprint::parse(expected_fingerprint);
      if (!fp) return TLPQ_INVALID_ARGUMENT;
      expected = *fp;
    }
    auto wanted = scopes_of(scopes);
    if (!wanted) return TLPQ_INVALID_ARGUMENT;
    auto pin = pin_of(cert_pin);
    if (!pin) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(key, kKeyMagic)) return TLPQ_INVALID_ARGUMENT;
    const client::ClientKey client_key = key->key;
    if (out == nullptr || !tal::abi::aligned(out, 8) || tal::abi::overlaps({out, sizeof *out}, {key, sizeof(tlpq_key)}))
      return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;

    auto info = client::http::fetch_info(*url, *pin);
    if (!info) return status_of(info.error());
    if (expected) {
      if (auto ok = info->check_fingerprint(*expected); !ok) return status_of(ok.error());
    }
    std::string_view code(pairing_code);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!code.empty() && space(code.front())) code.remove_prefix(1);
    while (!code.empty() && space(code.back())) code.remove_suffix(1);
    const client::http::Authority authority{info->authority_kid, info->authority_key};
    auto grant = info->roles ? client::http::request_grant_with_roles(*url, *pin, authority, code, client_key, *wanted)
                             : client::http::request_grant_for(*url, *pin, authority, code, client_key, *wanted);
    if (!grant) return status_of(grant.error());

    client::session::ClientConfig config{
        *url, info->authority_kid, info->authority_key, std::move(*grant), client_key, true, *pin};
    auto handle = start(std::move(config), callback, user_data);
    if (!handle) return handle.error();
    *out = *handle;
    return TLPQ_OK;
  });
}

tlpq_status tlpq_session_present(tlpq_session* session, int32_t on) {
  return guard([&]() -> tlpq_status {
    if (auto bad = holds(session)) return *bad;
    return result(session->session->present(on != 0));
  });
}

tlpq_status tlpq_session_request_keyframe(tlpq_session* session) {
  return guard([&]() -> tlpq_status {
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    if (session->session) session->session->request_keyframe();
    return TLPQ_OK;
  });
}

tlpq_status tlpq_session_role(tlpq_session* session, uint32_t* out_role) {
  return guard([&]() -> tlpq_status {
    if (out_role == nullptr || !tal::abi::aligned(out_role, 4)) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    *out_role = session->role;
    return TLPQ_OK;
  });
}

tlpq_status tlpq_session_send_screen(tlpq_session* session, const uint8_t* data, size_t len, int32_t keyframe) {
  return guard([&]() -> tlpq_status {
    if (data == nullptr || len > tal::abi::kMaxCapacity) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    if (len == 0 || len > client::session::kMaxScreenUnit) return TLPQ_INVALID_ARGUMENT;
    if (tal::abi::overlaps({data, len}, {session, sizeof *session})) return TLPQ_INVALID_ARGUMENT;
    if (!session->session) return TLPQ_BOX_UNREACHABLE;
    return result(session->session->send_screen(std::vector<uint8_t>(data, data + len), keyframe != 0));
  });
}

tlpq_status tlpq_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count) {
  return guard([&]() -> tlpq_status {
    if (samples == nullptr || count > tal::abi::kMaxCapacity) return TLPQ_INVALID_ARGUMENT;
    if (count >= (size_t{1} << 62) || !tal::abi::aligned(samples, 2)) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    if (count == 0 || count > 48000) return TLPQ_INVALID_ARGUMENT;
    if (tal::abi::overlaps({samples, count * 2}, {session, sizeof *session})) return TLPQ_INVALID_ARGUMENT;
    if (!session->session) return TLPQ_BOX_UNREACHABLE;
    return result(session->session->send_speaker_pcm({samples, count}));
  });
}

tlpq_status tlpq_session_set_camera_in_use(tlpq_session* session, int32_t in_use) {
  return guard([&]() -> tlpq_status {
    if (auto bad = holds(session)) return *bad;
    return result(session->session->set_camera_in_use(in_use != 0));
  });
}

tlpq_status tlpq_session_set_display_name(tlpq_session* session, const char* name) {
  return guard([&]() -> tlpq_status {
    if (auto bad = holds(session)) return *bad;
    if (name == nullptr) return result(session->session->withdraw_profile());
    if (!utf8(name)) return TLPQ_INVALID_ARGUMENT;
    return result(session->session->send_profile(name));
  });
}

tlpq_status tlpq_session_show_tv_picture(tlpq_session* session) {
  return guard([&]() -> tlpq_status {
    if (auto bad = holds(session)) return *bad;
    return result(session->session->show_tv_picture());
  });
}

tlpq_status tlpq_session_stats(tlpq_session* session, uint64_t* out_stats) {
  return guard([&]() -> tlpq_status {
    if (out_stats == nullptr || !tal::abi::aligned(out_stats, 8)) return TLPQ_INVALID_ARGUMENT;
    if (tal::abi::overlaps({out_stats, 32}, {session, sizeof(tlpq_session)})) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    std::array<uint64_t, 4> s{};
    if (session->session) s = session->session->stats();
    std::memcpy(out_stats, s.data(), sizeof s);
    return TLPQ_OK;
  });
}

tlpq_status tlpq_session_accept_room(tlpq_session* session, uint64_t offer, uint32_t scopes, tlpq_session** out) {
  return guard([&]() -> tlpq_status {
    if (!valid_handle(session, kSessionMagic)) return TLPQ_INVALID_ARGUMENT;
    auto wanted = scopes_of(scopes);
    if (!wanted) return TLPQ_INVALID_ARGUMENT;
    if (out == nullptr || !tal::abi::aligned(out, 8) ||
        tal::abi::overlaps({out, sizeof *out}, {session, sizeof(tlpq_session)}))
      return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;
    if (!session->session) return TLPQ_BOX_UNREACHABLE;
    auto grant = session->session->accept_room(offer, *wanted);
    if (!grant) return status_of(grant.error());
    auto handle = start(session->session->config_for(std::move(*grant)), session->callback, session->user_data);
    if (!handle) return handle.error();
    *out = *handle;
    return TLPQ_OK;
  });
}

tlpq_status tlpq_session_decline_room(tlpq_session* session, uint64_t offer) {
  return guard([&]() -> tlpq_status {
    if (auto bad = holds(session)) return *bad;
    auto done = session->session->decline_room(offer);
    return done ? TLPQ_OK : status_of(done.error());
  });
}

void tlpq_session_leave(tlpq_session* session) {
  guard_void([&] {
    if (!valid_handle(session, kSessionMagic)) return;
    if (auto s = take(session)) Session::leave(std::move(*s));
    delete session;
  });
}

void tlpq_session_close(tlpq_session* session) {
  guard_void([&] {
    if (!valid_handle(session, kSessionMagic)) return;
    if (auto s = take(session)) Session::close(std::move(*s));
    delete session;
  });
}

}  // extern "C"

// Linking through the C interface to the test box on loopback: pairing, the media session, media
// both ways, the room's messages, the hand-off to a second session and every way of ending.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/capi/handles.h"
#include "protocol/capi/include/tlpq.h"
#include "protocol/client/client_key.h"
#include "protocol/client/testing/test_box.h"
#include "protocol/media/opus.h"
#if TAL_HAVE_SCRIPT_CHILD
#include "protocol/rtc/testing/script_child.h"
#endif

namespace talpontiq::ffi {
namespace {

using namespace std::chrono_literals;
using client::testing::TestBox;

// What the callback got, copied out of each record.
struct Got {
  uint32_t kind = 0;
  uint32_t scopes = 0, role = 0, rec = 0, countdown_s = 0, flags = 0, keyframe = 0, expires_in_s = 0;
  uint64_t offer = 0, expires_at = 0;
  size_t data_len = 0, pcm_len = 0;
  std::string text, detail;
  bool has_text = false;
  std::thread::id thread;  // the one the callback ran on
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Got> events;
  // Called from inside the callback on the event of this kind (leave or close of its own session).
  uint32_t end_on = 0;
  tlpq_session** end_handle = nullptr;
  bool end_with_leave = true;
  // The callback waits on the event of this kind until `release` is set: the loop stands still.
  uint32_t hold_on = 0;
  std::atomic<bool> holding{false}, release{false};

  static void callback(void* user, const tlpq_event* e) {
    auto* r = static_cast<Recorder*>(user);
    Got g;
    g.kind = e->kind, g.scopes = e->scopes, g.role = e->role, g.rec = e->rec, g.countdown_s = e->countdown_s;
    g.flags = e->flags, g.keyframe = e->keyframe, g.expires_in_s = e->expires_in_s, g.offer = e->offer;
    g.expires_at = e->expires_at, g.data_len = e->data_len, g.pcm_len = e->pcm_len;
    if (e->text) g.text = e->text, g.has_text = true;
    if (e->detail) g.detail = e->detail;
    g.thread = std::this_thread::get_id();
    {
      std::lock_guard lock(r->mutex);
      r->events.push_back(g);
    }
    r->cv.notify_all();
    if (r->hold_on == e->kind) {
      r->holding = true;
      while (!r->release) std::this_thread::sleep_for(1ms);
    }
    if (r->end_on == e->kind && r->end_handle && *r->end_handle) {
      tlpq_session* s = *r->end_handle;
      *r->end_handle = nullptr;
      if (r->end_with_leave) {
        tlpq_session_leave(s);
      } else {
        tlpq_session_close(s);
      }
    }
  }
  std::optional<Got> wait(uint32_t kind, size_t nth = 1, std::chrono::milliseconds within = 15s) {
    return wait_for([kind](const Got& g) { return g.kind == kind; }, nth, within);
  }
  // The nth event that `wanted` picks.
  std::optional<Got> wait_for(const std::function<bool(const Got&)>& wanted, size_t nth = 1,
                              std::chrono::milliseconds within = 15s) {
    std::unique_lock lock(mutex);
    std::optional<Got> found;
    cv.wait_for(lock, within, [&] {
      size_t n = 0;
      for (const auto& g : events)
        if (wanted(g) && ++n == nth) return found = g, true;
      return false;
    });
    return found;
  }
  size_t count(uint32_t kind) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const Got& g) { return g.kind == kind; }));
  }
};

struct KeyFree {
  void operator()(tlpq_key* k) const { tlpq_key_free(k); }
};

std::unique_ptr<tlpq_key, KeyFree> new_key() {
  tlpq_key* raw = nullptr;
  EXPECT_EQ(tlpq_key_generate(&raw), TLPQ_OK);
  return std::unique_ptr<tlpq_key, KeyFree>(raw);
}

const std::vector<uint8_t> kKeyframe{0,    0,    0,    1, 0x67, 0x42, 0, 0x1f, 0,    0,    0,    1,   0x68,
                                     0xce, 0x3c, 0x80, 0, 0,    0,    1, 0x65, 0x88, 0x84, 0x00, 0x33};

struct Linked {
  TestBox box;
  std::unique_ptr<tlpq_key, KeyFree> key = new_key();
  Recorder rec;
  tlpq_session* session = nullptr;

  explicit Linked(bool tls) : box(TestBox::Config{.tls = tls}) {}
  explicit Linked(TestBox::Config config) : box(std::move(config)) {}
  // An outside signer's key, with the public key of `like`, in place of the generated one.
  bool sign_with(const client::ClientKey& like, tlpq_sign_callback sign, void* ctx) {
    tlpq_key* raw = nullptr;
    if (tlpq_key_external(like.public_key().data(), 65, sign, ctx, &raw) != TLPQ_OK) return false;
    key.reset(raw);
    return true;
  }
  // `via` replaces the box's address (a proxy in front of it).
  tlpq_status connect(uint32_t scopes = 15, const char* expected = nullptr, const std::string& via = {}) {
    const std::string url = via.empty() ? box.server().base_url() : via;
    const std::string pin = box.server().pin_text();
    return tlpq_connect(url.c_str(), box.pin() ? pin.c_str() : nullptr, " 482913\n", key.get(), scopes, expected,
                        Recorder::callback, &rec, &session);
  }
  // Event 1 here, and the box's side live too (its messages are dropped before).
  bool live() {
    return rec.wait(TLPQ_EVENT_CONNECTED).has_value() &&
           box.wait_for([](const TestBox::Seen& s) { return s.live >= 1; }, 10s);
  }
  ~Linked() {
    if (session) tlpq_session_close(session);
  }
};

TEST(CInterfaceConnect, LinksPresentsHearsTheRoomAndLeaves) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https with the pin" : "http");
    Linked l(tls);
    ASSERT_EQ(l.connect(), TLPQ_OK);
    ASSERT_NE(l.session, nullptr);
    auto connected = l.rec.wait(TLPQ_EVENT_CONNECTED);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(l.live());
    EXPECT_EQ(connected->scopes, 15u);
    EXPECT_EQ(connected->role, 1u);
    EXPECT_FALSE(connected->text.empty());
    uint32_t role = 0;
    EXPECT_EQ(tlpq_session_role(l.session, &role), TLPQ_OK);
    EXPECT_EQ(role, 1u);

    EXPECT_EQ(tlpq_session_send_screen(l.session, kKeyframe.data(), kKeyframe.size(), 1), TLPQ_OK);
    std::vector<int16_t> pcm(4800, 100);
    EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), pcm.size()), TLPQ_OK);
    EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return !s.screen_units.empty(); }, 10s));
    EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.speaker_packets.size() >= 5; }, 10s));
    EXPECT_EQ(l.box.seen().screen_units.front(), kKeyframe);

    l.box.send_room_state(core::messages::RoomState{core::messages::RecState::Countdown,
                                                    core::messages::MicState::Muted, core::messages::AudioState::Ok,
                                                    core::messages::ScreenState::OnTv, 5});
    auto room = l.rec.wait(TLPQ_EVENT_ROOM_STATE);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->rec, 2u);
    EXPECT_EQ(room->countdown_s, 5u);
    EXPECT_EQ(room->flags, TLPQ_ROOM_MIC_MUTED | TLPQ_ROOM_SCREEN_ON_TV);

    l.box.offer_room(77, 30);
    auto offered = l.rec.wait(TLPQ_EVENT_OFFERED);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->offer, 77u);
    EXPECT_EQ(offered->expires_in_s, 30u);
    l.box.withdraw_offer(77);
    ASSERT_TRUE(l.rec.wait(TLPQ_EVENT_OFFER_WITHDRAWN));
    l.box.replace_present();
    auto replaced = l.rec.wait(TLPQ_EVENT_PRESENTING_REPLACED);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->text, "replaced");

    const auto before = std::chrono::steady_clock::now();
    tlpq_session_leave(l.session);
    l.session = nullptr;
    EXPECT_GE(std::chrono::steady_clock::now() - before, 750ms);
    EXPECT_TRUE(l.box.wait_for(
        [](const TestBox::Seen& s) { return std::count(s.events.begin(), s.events.end(), "Leave") == 1; }, 5s));
    EXPECT_EQ(l.rec.count(TLPQ_EVENT_CLOSED), 0u);
  }
}

TEST(CInterfaceConnect, LiveCallsCheckTheirMediaAndRefuseWhatTheQueuesCannotTake) {
  Linked l(false);
  l.rec.hold_on = TLPQ_EVENT_ROOM_STATE;
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  l.box.send_room_state(core::messages::RoomState{});
  for (int i = 0; i < 5000 && !l.rec.holding; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(l.rec.holding);

  std::vector<uint8_t> largest(4194304, 0x11);
  largest[0] = 0, largest[1] = 0, largest[2] = 1, largest[3] = 0x41;
  std::vector<uint8_t> too_large(4194305, 0x11);
  too_large[0] = 0, too_large[1] = 0, too_large[2] = 1;
  const uint8_t start3[] = {0, 0, 1};
  const uint8_t not_annex_b[] = {0, 0, 2, 0x41};
  const uint8_t no_pps[] = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65};
  EXPECT_EQ(tlpq_session_send_screen(l.session, too_large.data(), too_large.size(), 0), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_screen(l.session, not_annex_b, sizeof not_annex_b, 0), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_screen(l.session, no_pps, sizeof no_pps, 1), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_screen(l.session, start3, 0, 0), TLPQ_INVALID_ARGUMENT);
  // The loop stands still in the callback: four units wait, the fifth is refused.
  EXPECT_EQ(tlpq_session_send_screen(l.session, largest.data(), largest.size(), 0), TLPQ_OK);
  EXPECT_EQ(tlpq_session_send_screen(l.session, start3, sizeof start3, 0), TLPQ_OK);
  EXPECT_EQ(tlpq_session_send_screen(l.session, kKeyframe.data(), kKeyframe.size(), 1), TLPQ_OK);
  EXPECT_EQ(tlpq_session_send_screen(l.session, start3, sizeof start3, 0), TLPQ_OK);
  EXPECT_EQ(tlpq_session_send_screen(l.session, start3, sizeof start3, 0), TLPQ_BUFFER_TOO_SMALL);

  std::vector<int16_t> pcm(48001, 0);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), 48001), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), 0), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), 48000), TLPQ_OK);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), 960), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(l.session->session->speaker_queue().dropped(), 960u);
  const auto misaligned = reinterpret_cast<const int16_t*>(reinterpret_cast<const char*>(pcm.data()) + 1);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, misaligned, 2), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_set_display_name(l.session, "Ada"), TLPQ_OK);
  EXPECT_EQ(tlpq_session_set_display_name(l.session, "\xff"), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_set_display_name(l.session, nullptr), TLPQ_OK);
  l.rec.release = true;
  // Units before the first keyframe are not sent; the keyframe itself reaches the box.
  EXPECT_TRUE(l.box.wait_for(
      [](const TestBox::Seen& s) {
        return std::find(s.screen_units.begin(), s.screen_units.end(), kKeyframe) != s.screen_units.end();
      },
      10s));
}

TEST(CInterfaceConnect, BeforeLiveTheCallsRefuseButRoomRequestsAreSigned) {
  Linked l(false);
  l.box.set_reading(false);  // the hello is never read: the session stays short of live
  ASSERT_EQ(l.connect(), TLPQ_OK);
  const int16_t pcm[960] = {};
  EXPECT_EQ(tlpq_session_present(l.session, 1), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_set_display_name(l.session, "Ada"), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_set_camera_in_use(l.session, 1), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_show_tv_picture(l.session), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_send_screen(l.session, kKeyframe.data(), kKeyframe.size(), 1), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm, 960), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_request_keyframe(l.session), TLPQ_OK);
  EXPECT_EQ(tlpq_session_decline_room(l.session, 5), TLPQ_OK);
  tlpq_session* second = nullptr;
  EXPECT_EQ(tlpq_session_accept_room(l.session, 5, 3, &second), TLPQ_OK);
  ASSERT_NE(second, nullptr);
  tlpq_session_close(second);
  EXPECT_EQ(l.box.signed_requests().size(), 2u);
  l.box.set_reading(true);
}

TEST(CInterfaceConnect, AudioBothWaysIsOpusOf960SampleFrames) {
  Linked l(false);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  std::vector<int16_t> tone(960);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 48) * 400 - 9600);
  auto encoder = media::opus::Encoder::create();
  ASSERT_TRUE(encoder);
  auto packet = encoder->encode_vec(tone);
  ASSERT_TRUE(packet);
  // A stream of packets, not only the first, reaches the client decoded.
  for (int i = 0; i < 5; ++i) l.box.send_audio(*packet);
  for (size_t nth = 1; nth <= 5; ++nth) {
    auto audio = l.rec.wait(TLPQ_EVENT_AUDIO, nth);
    ASSERT_TRUE(audio) << "audio packet " << nth;
    EXPECT_EQ(audio->data_len, packet->size());
    EXPECT_EQ(audio->pcm_len, 960u);
  }

  std::vector<int16_t> pcm(4800, 0);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = tone[i % tone.size()];
  ASSERT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), pcm.size()), TLPQ_OK);
  ASSERT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.speaker_packets.size() >= 5; }, 10s));
  auto decoder = media::opus::Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<int16_t> out(5760);
  for (const auto& p : l.box.seen().speaker_packets) {
    auto n = decoder->decode(p, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 960u);
  }
}

TEST(CInterfaceConnect, AShortGrantIsRenewed) {
  Linked l(false);
  l.box.set_lifetime(4);  // renewed when less than a fifth of it is left
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  auto renewed = l.rec.wait(TLPQ_EVENT_RENEWED, 1, 10s);
  ASSERT_TRUE(renewed);
  EXPECT_GT(renewed->expires_at, 0u);
  EXPECT_EQ(l.rec.count(TLPQ_EVENT_CLOSED), 0u);
}

// An outside signer over a software key whose renewal signature waits for the test: the renewal thread
// stands inside the caller's callback while the session is closed.
struct HeldSigner {
  client::ClientKey key = *client::ClientKey::from_secret(std::array<uint8_t, 32>{3, 1, 4});
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false, closed = false;
  bool finished = false;  // the held renewal signature has returned
  int renewals = 0;
  int after_close = 0;  // calls that began once close had returned

  static int32_t sign(void* ctx, const uint8_t* msg, size_t len, uint8_t* out) {
    auto* s = static_cast<HeldSigner*>(ctx);
    const std::span<const uint8_t> message(msg, len);
    const std::string_view label = "talpontiq/renew/v01";
    std::unique_lock lock(s->mutex);
    if (s->closed) ++s->after_close;
    if (len >= label.size() && std::equal(label.begin(), label.end(), msg)) {
      ++s->renewals;
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait_for(lock, 15s, [&] { return s->release; });
      // Declined: the renewal thread then ends without a request that could outlast the test.
      s->finished = true;
      return 1;
    }
    auto sig = s->key.sign(message);
    if (!sig) return 1;
    std::copy(sig->begin(), sig->end(), out);
    return 0;
  }
  template <class F>
  bool wait(F done, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, within, done);
  }
};

TEST(CInterfaceConnect, CloseWaitsForARenewalSignatureAndNoneStartsAfter) {
  HeldSigner signer;  // outlives the session
  Linked l(false);
  ASSERT_TRUE(l.sign_with(signer.key, HeldSigner::sign, &signer));
  l.box.set_lifetime(4);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  ASSERT_TRUE(signer.wait([&] { return signer.entered; }, 15s));

  bool finished_at_return = false;
  std::thread closer([&, session = l.session] {
    tlpq_session_close(session);
    std::lock_guard lock(signer.mutex);
    finished_at_return = signer.finished;
    signer.closed = true;
    signer.cv.notify_all();
  });
  l.session = nullptr;
  // The I/O thread is done once the box has seen the session end; a close that did not wait for the
  // signature returns right after that.
  EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return !s.closed.empty(); }, 10s));
  EXPECT_FALSE(signer.wait([&] { return signer.closed; }, 500ms));
  {
    std::lock_guard lock(signer.mutex);
    signer.release = true;
  }
  signer.cv.notify_all();
  closer.join();
  std::lock_guard lock(signer.mutex);
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(signer.renewals, 1);
  EXPECT_EQ(signer.after_close, 0);
}

// A linked session through each request it can make after its hello: a renewal (the box's grants
// must be short), a decline, and an accept whose second session says its own hello; then both end.
void make_every_request(Linked& l) {
  ASSERT_TRUE(l.live()) << "the hello";
  EXPECT_TRUE(l.rec.wait(TLPQ_EVENT_RENEWED, 1, 10s)) << "the renewal";
  l.box.set_lifetime(3600);  // a slow run's accepted session does not race its grant's end
  EXPECT_EQ(tlpq_session_decline_room(l.session, 5), TLPQ_OK);
  tlpq_session* second = nullptr;
  EXPECT_EQ(tlpq_session_accept_room(l.session, 6, 15, &second), TLPQ_OK);
  if (second) {
    EXPECT_TRUE(l.rec.wait(TLPQ_EVENT_CONNECTED, 2)) << "the accepted session's hello";
    tlpq_session_close(second);
  }
  tlpq_session_close(l.session);
  l.session = nullptr;
}

// An outside signer as a hardware key may be: valid ECDSA, but every s in its high form (n - s), which
// the box refuses as it stands.
struct HighSSigner {
  client::ClientKey key = *client::ClientKey::from_secret(std::array<uint8_t, 32>{2, 7, 1, 8});
  std::atomic<int> calls{0};

  static constexpr std::array<uint8_t, 32> kOrder{0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                  0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  static int32_t sign(void* ctx, const uint8_t* msg, size_t len, uint8_t* out) {
    auto* s = static_cast<HighSSigner*>(ctx);
    auto sig = s->key.sign({msg, len});
    if (!sig) return 1;
    // n - s, big-endian: the larger of s and n - s is the high form.
    std::array<uint8_t, 32> other{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      const int d = kOrder[i] - (*sig)[32 + i] - borrow;
      other[i] = static_cast<uint8_t>(d & 0xff);
      borrow = d < 0 ? 1 : 0;
    }
    std::copy(sig->begin(), sig->end(), out);
    if (std::lexicographical_compare(sig->begin() + 32, sig->end(), other.begin(), other.end())) {
      std::copy(other.begin(), other.end(), out + 32);
    }
    ++s->calls;
    return 0;
  }
};

TEST(CInterfaceConnect, AnOutsideSignersHighSSignaturesAreAcceptedOnEveryPath) {
  HighSSigner signer;  // outlives the sessions
  Linked l(false);
  ASSERT_TRUE(l.sign_with(signer.key, HighSSigner::sign, &signer));
  l.box.set_lifetime(4);  // renewed when less than a fifth of it is left
  ASSERT_EQ(l.connect(), TLPQ_OK);
  make_every_request(l);

  // Each kind of signed request was made, and the box took every one (a slow run may renew again).
  std::set<std::string> paths;
  for (const auto& r : l.box.signed_requests()) {
    paths.insert(r.path);
    EXPECT_TRUE(r.verified) << r.path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/api/pontiq/accept-room", "/api/pontiq/decline-room", "/api/pontiq/renew"}));
  EXPECT_GE(signer.calls.load(), 5);  // two hellos, the renewal, decline and accept
}

// Whether a request the box received shows the caller's credentials in any form.
bool shows_credentials(const client::testing::Recorded& r) {
  std::string head = r.head;
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string& text : {r.head, r.body}) {
    for (const char* secret : {"alice", "s3cret", "YWxpY2U"}) {  // the last: base64 of "alice:…"
      if (text.find(secret) != std::string::npos) return true;
    }
  }
  return head.find("authorization") != std::string::npos;
}

TEST(CInterfaceConnect, CredentialsInTheBoxUrlNeverReachTheBox) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https with the pin" : "http");
    Linked l(tls);
    l.box.set_lifetime(4);  // a renewal too
    std::string url = l.box.server().base_url();
    url.insert(url.find("//") + 2, "alice:s3cret@");
    const std::string pin = l.box.server().pin_text();

    alignas(8) char text[64];
    alignas(8) size_t len = 0;
    EXPECT_EQ(tlpq_box_fingerprint(url.c_str(), tls ? pin.c_str() : nullptr, text, sizeof text, &len), TLPQ_OK);
    ASSERT_EQ(l.connect(15, nullptr, url), TLPQ_OK);
    make_every_request(l);

    std::set<std::string> targets;
    for (const auto& r : l.box.server().requests()) {
      targets.insert(r.target);
      EXPECT_FALSE(shows_credentials(r)) << r.head;
    }
    EXPECT_EQ(targets, (std::set<std::string>{"/api/pontiq/info", "/api/pontiq/grant/start", "/api/pontiq/grant",
                                              "/api/pontiq/renew", "/api/pontiq/decline-room",
                                              "/api/pontiq/accept-room", "/pontiq"}));
    for (const Got& e : l.rec.events) EXPECT_EQ((e.text + e.detail).find("s3cret"), std::string::npos);
  }

  // Looser spellings that the URL parser still reads as credentials.
  TestBox box(TestBox::Config{.tls = false});
  const std::string authority = box.server().base_url().substr(std::string_view("http://").size());
  for (const std::string& url : {"http:/alice:s3cret@" + authority, "http:///alice:s3cret@" + authority,
                                 "HTTP://alice@" + authority + "/?x=1"}) {
    SCOPED_TRACE(url);
    alignas(8) char text[64];
    alignas(8) size_t len = 0;
    EXPECT_EQ(tlpq_box_fingerprint(url.c_str(), nullptr, text, sizeof text, &len), TLPQ_OK);
  }
  for (const auto& r : box.server().requests()) EXPECT_FALSE(shows_credentials(r)) << r.head;
  EXPECT_EQ(box.server().requests().size(), 3u);
}

TEST(CInterfaceConnect, MediaFromTheRoomReachesTheCallback) {
  Linked l(false);
  ASSERT_EQ(l.connect(3), TLPQ_OK);
  ASSERT_TRUE(l.live());
  l.box.send_video(kKeyframe, true);
  auto video = l.rec.wait(TLPQ_EVENT_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->keyframe, 1u);
  EXPECT_EQ(video->data_len, kKeyframe.size());
  alignas(8) uint64_t stats[4] = {};
  EXPECT_EQ(tlpq_session_stats(l.session, stats), TLPQ_OK);
  EXPECT_EQ(stats[0], 1u);
  EXPECT_EQ(stats[1], 1u);
  EXPECT_EQ(stats[2], kKeyframe.size());
  // Not granted here: speaker and screen.
  const int16_t pcm[960] = {};
  EXPECT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm, 960), TLPQ_BOX_REFUSED);
  EXPECT_EQ(tlpq_session_present(l.session, 1), TLPQ_BOX_REFUSED);
}

TEST(CInterfaceConnect, AMalformedSignalEndsTheSessionAsTheTransportFailing) {
  Linked l(false);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  l.box.send_raw_signal("{\"t\":");
  auto closed = l.rec.wait(TLPQ_EVENT_CLOSED);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "reason=transport-closed");
  EXPECT_EQ(closed->detail, "signal-refused");
  // The handle stays valid and the calls report the end.
  EXPECT_EQ(tlpq_session_show_tv_picture(l.session), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(tlpq_session_request_keyframe(l.session), TLPQ_OK);
}

TEST(CInterfaceConnect, ABoxFloodingTheSignallingNeitherStallsNorSwellsTheSession) {
  struct Case {
    const char* name;
    TestBox::Flood flood;
  };
  for (const Case& c : {Case{"ping flood", TestBox::Flood::Pings}, Case{"slow pings", TestBox::Flood::SlowPings},
                        Case{"empty continuations", TestBox::Flood::EmptyContinuations}}) {
    SCOPED_TRACE(c.name);
    Linked l(false);
    ASSERT_EQ(l.connect(), TLPQ_OK);
    ASSERT_TRUE(l.live());
    l.box.set_reading(false);
    l.box.flood(c.flood);
    std::this_thread::sleep_for(300ms);

    // Room audio still arrives, speaker audio and a request still go out.
    std::vector<int16_t> tone(960);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 48) * 400 - 9600);
    auto encoder = media::opus::Encoder::create();
    ASSERT_TRUE(encoder);
    auto packet = encoder->encode_vec(tone);
    ASSERT_TRUE(packet);
    for (int i = 0; i < 5; ++i) l.box.send_audio(*packet);
    EXPECT_TRUE(l.rec.wait(TLPQ_EVENT_AUDIO, 5, 10s));
    std::vector<int16_t> pcm(4800, 100);
    ASSERT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), pcm.size()), TLPQ_OK);
    EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.speaker_packets.size() >= 5; }, 10s));

    // Closing returns (the guard only keeps a hang from stopping the run).
    tlpq_session* s = l.session;
    l.session = nullptr;
    auto closing = std::async(std::launch::async, [s] { tlpq_session_close(s); });
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
    l.box.flood(TestBox::Flood::None);
  }
}

#if TAL_HAVE_SCRIPT_CHILD
// The same floods from a separate process: a Python proxy between the client and the box forwards
// both ways, then stops reading from the client and writes its own frames to it over a real socket.
TEST(CInterfaceConnect, AFloodingProxyInFrontOfTheBoxNeitherStallsTheMediaNorTheClose) {
  for (const char* kind : {"pings", "slow", "continuations"}) {
    SCOPED_TRACE(kind);
    Linked l(false);
    rtc::testing::ScriptChild proxy(TAL_CLIENT_INTEROP_DIR "/flood_proxy.py");
    ASSERT_TRUE(proxy.ok());
    const std::string url = l.box.server().base_url();
    const std::string authority = url.substr(url.find("//") + 2);
    proxy.send({{"target", authority.substr(0, authority.find('/'))}});
    const auto port = proxy.wait_for("port", 10'000'000'000);
    ASSERT_TRUE(port && port->contains("port")) << (port ? port->dump() : "no answer");
    ASSERT_EQ(l.connect(15, nullptr, "http://127.0.0.1:" + std::to_string(port->at("port").get<int>())), TLPQ_OK);
    ASSERT_TRUE(l.live());

    proxy.send({{"flood", kind}});
    ASSERT_TRUE(proxy.wait_for("flood", 10'000'000'000));
    // The flood has reached the client before the media is tried.
    std::optional<nlohmann::json> stats;
    for (int i = 0; i < 200; ++i) {
      proxy.send({{"stats", true}});
      std::this_thread::sleep_for(50ms);
      stats = proxy.latest("flood_bytes");
      if (stats && stats->at("flood_bytes").get<uint64_t>() >= 256 * 1024) break;
    }
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->at("upgraded").get<int>(), 1);
    EXPECT_GE(stats->at("flood_bytes").get<uint64_t>(), 256u * 1024) << "the flood did not reach the client";

    // Room audio still arrives, speaker audio still goes out (media does not pass the proxy).
    std::vector<int16_t> tone(960);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 48) * 400 - 9600);
    auto encoder = media::opus::Encoder::create();
    ASSERT_TRUE(encoder);
    auto packet = encoder->encode_vec(tone);
    ASSERT_TRUE(packet);
    for (int i = 0; i < 5; ++i) l.box.send_audio(*packet);
    EXPECT_TRUE(l.rec.wait(TLPQ_EVENT_AUDIO, 5, 10s));
    std::vector<int16_t> pcm(4800, 100);
    ASSERT_EQ(tlpq_session_send_speaker_pcm(l.session, pcm.data(), pcm.size()), TLPQ_OK);
    EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.speaker_packets.size() >= 5; }, 10s));

    // Closing returns while the flood goes on (the guard only keeps a hang from stopping the run).
    tlpq_session* s = l.session;
    l.session = nullptr;
    auto closing = std::async(std::launch::async, [s] { tlpq_session_close(s); });
    EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
    proxy.send({{"flood", "off"}});
  }
}
#endif

TEST(CInterfaceConnect, ALongPresentationKeepsTheTestBoxsRecordBounded) {
  Linked l(false);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  const std::vector<uint8_t> delta{0, 0, 0, 1, 0x41, 0x9a, 0x02};
  // Units until the box has seen enough that its record must have dropped old ones (a loaded machine may
  // lose a few on the way, so the count decides, not the number sent).
  const size_t enough = 2 * TestBox::kSeenKept + 50;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (size_t i = 0; l.box.seen().screen_count <= enough && std::chrono::steady_clock::now() < until; ++i) {
    const auto& unit = i == 0 ? kKeyframe : delta;
    (void)tlpq_session_send_screen(l.session, unit.data(), unit.size(), i == 0 ? 1 : 0);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(l.box.seen().screen_count, enough);
  const TestBox::Seen seen = l.box.seen();
  EXPECT_LE(seen.screen_units.size(), 2 * TestBox::kSeenKept);
  EXPECT_GE(seen.screen_units.size(), TestBox::kSeenKept);
  EXPECT_EQ(seen.screen_units.back(), delta);
  EXPECT_LE(seen.events.size(), 2 * TestBox::kSeenKept);
}

TEST(CInterfaceConnect, LeaveOrCloseFromInsideTheCallback) {
  for (bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "leave" : "close");
    Linked l(false);
    l.rec.end_on = TLPQ_EVENT_CONNECTED;
    l.rec.end_handle = &l.session;
    l.rec.end_with_leave = leave;
    ASSERT_EQ(l.connect(), TLPQ_OK);
    ASSERT_TRUE(l.rec.wait(TLPQ_EVENT_CONNECTED));
    EXPECT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return !s.closed.empty(); }, 5s));
    const auto events = l.box.seen().events;
    EXPECT_EQ(std::count(events.begin(), events.end(), "Leave"), leave ? 1 : 0);
    EXPECT_EQ(l.rec.count(TLPQ_EVENT_CLOSED), 0u);
    EXPECT_EQ(l.rec.events.size(), 1u);
  }
}

TEST(CInterfaceConnect, BeforeLiveAndTheBoxsChecks) {
  Linked l(false);
  EXPECT_EQ(l.connect(15, "00000000 00000000 00000000 00000000"), TLPQ_BOX_UNEXPECTED);
  EXPECT_EQ(l.session, nullptr);
  EXPECT_EQ(l.connect(15, "not a fingerprint"), TLPQ_INVALID_ARGUMENT);
  size_t pairings = 0;
  for (const auto& r : l.box.server().requests())
    if (r.target.find("grant") != std::string::npos) ++pairings;
  EXPECT_EQ(pairings, 0u);

  alignas(8) char text[64];
  alignas(8) size_t len = 9;
  const std::string url = l.box.server().base_url();
  EXPECT_EQ(tlpq_box_fingerprint(url.c_str(), nullptr, text, 35, &len), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(tlpq_box_fingerprint(url.c_str(), nullptr, text, 36, &len), TLPQ_OK);
  EXPECT_EQ(len, 35u);
  EXPECT_EQ(std::string(text), l.box.authority_fingerprint().text());
  EXPECT_EQ(l.connect(15, text), TLPQ_OK);
}

TEST(CInterfaceConnect, AnOfferHandsTheLinkToASecondSession) {
  Linked l(false);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  ASSERT_TRUE(l.live());
  l.box.set_supersede_on_accept(true);
  l.box.offer_room(9, 60);
  ASSERT_TRUE(l.rec.wait(TLPQ_EVENT_OFFERED));
  tlpq_session* second = nullptr;
  ASSERT_EQ(tlpq_session_accept_room(l.session, 9, 15, &second), TLPQ_OK);
  ASSERT_NE(second, nullptr);
  std::unique_ptr<tlpq_session, void (*)(tlpq_session*)> keep(second, tlpq_session_close);
  EXPECT_TRUE(l.rec.wait(TLPQ_EVENT_CONNECTED, 2));
  // The box ends the first session in favour of the second.
  auto closed = l.rec.wait(TLPQ_EVENT_CLOSED, 1, 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "reason=superseded");
  EXPECT_EQ(closed->detail, "bye");
}

// The accepted session has no callback of its own: its events reach the first session's user data,
// on a thread of its own, and keep coming however the first one ends.
TEST(CInterfaceConnect, AnAcceptedSessionReportsThroughTheFirstsUserDataOnItsOwnThread) {
  enum class End : uint8_t { RetiredThenClosed, Closed, Left };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {
      {"the box retires the first, then the caller closes it", End::RetiredThenClosed},
      {"the caller closes the first while it is live", End::Closed},
      {"the caller leaves the first and the box releases its hold", End::Left},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A box that ends a hold when its guest leaves, as the test box program does.
    TestBox::Config config{.tls = false};
    config.release_on_leave = true;
    Linked l(config);
    ASSERT_EQ(l.connect(), TLPQ_OK);
    ASSERT_TRUE(l.live());
    const auto first = l.rec.wait(TLPQ_EVENT_CONNECTED, 1);
    ASSERT_TRUE(first);
    l.box.set_supersede_on_accept(c.end == End::RetiredThenClosed);
    tlpq_session* second = nullptr;
    ASSERT_EQ(tlpq_session_accept_room(l.session, 9, 15, &second), TLPQ_OK);
    ASSERT_NE(second, nullptr);
    std::unique_ptr<tlpq_session, void (*)(tlpq_session*)> keep(second, tlpq_session_close);
    const auto connected = l.rec.wait(TLPQ_EVENT_CONNECTED, 2);
    ASSERT_TRUE(connected);
    EXPECT_NE(connected->thread, first->thread);

    if (c.end == End::RetiredThenClosed) {
      const auto retired = l.rec.wait(TLPQ_EVENT_CLOSED, 1);
      ASSERT_TRUE(retired);
      EXPECT_EQ(retired->thread, first->thread);
    } else {
      ASSERT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.live == 2; }, 10s));
    }
    if (c.end == End::Left) {
      tlpq_session_leave(l.session);
    } else {
      tlpq_session_close(l.session);
    }
    l.session = nullptr;
    ASSERT_TRUE(l.box.wait_for([](const TestBox::Seen& s) { return s.closed.size() == 1 && s.live == 1; }, 10s));

    // Whatever ended with the first link reaches the second's box session before the room state does.
    l.box.tick_now();
    l.box.send_room_state(core::messages::RoomState{core::messages::RecState::On, core::messages::MicState::Muted,
                                                    core::messages::AudioState::Ok,
                                                    core::messages::ScreenState::OnTv, std::nullopt});
    // The box's state, not the watchdog's report of a silent room.
    const auto room = l.rec.wait_for([](const Got& g) { return g.kind == TLPQ_EVENT_ROOM_STATE && g.rec != 0; });
    ASSERT_TRUE(room);
    EXPECT_EQ(room->rec, 3u);
    EXPECT_EQ(room->flags, TLPQ_ROOM_MIC_MUTED | TLPQ_ROOM_SCREEN_ON_TV);
    EXPECT_EQ(room->thread, connected->thread);
    std::lock_guard lock(l.rec.mutex);
    for (const auto& g : l.rec.events) {
      if (g.kind != TLPQ_EVENT_CLOSED) continue;
      EXPECT_EQ(g.thread, first->thread) << "the second session closed";
    }
  }
}

TEST(CInterfaceConnect, ATakenRoomMustComeWithAnOwnersGrant) {
  Linked l(false);
  ASSERT_EQ(l.connect(), TLPQ_OK);
  l.box.set_accept_role(core::messages::Role::Companion);
  tlpq_session* second = reinterpret_cast<tlpq_session*>(0x8);
  EXPECT_EQ(tlpq_session_accept_room(l.session, 9, 15, &second), TLPQ_BOX_PROTOCOL);
  EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace talpontiq::ffi

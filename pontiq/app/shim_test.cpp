// The shim and the event trampoline on one variant of the library (this file is built once per
// variant; TLPQ_VARIANT_* names which).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "pontiq/app/library.h"
#include "pontiq/audio/testing/mic_region.h"
#include "tlpq_optional.h"
#include "tlpq_shim.h"
#if !TLPQ_VARIANT_EMPTY
#include "pontiq/shim/testing/library_double.h"
#endif

namespace pontiq::app {
namespace {

struct Groups {
  bool library, companions, hosting, cable, layouts;
};
#if TLPQ_VARIANT_COMPANION
constexpr Groups kWant{true, true, false, false, false};
#elif TLPQ_VARIANT_BASE
constexpr Groups kWant{true, false, false, false, false};
#elif TLPQ_VARIANT_ALL
constexpr Groups kWant{true, true, true, true, true};
#else
constexpr Groups kWant{false, false, false, false, false};
#endif

TEST(Shim, ProbesAndCapabilityFlagsFollowTheLinkedLibrary) {
  EXPECT_EQ(tlpq_shim_has_library(), kWant.library);
  EXPECT_EQ(tlpq_shim_has_companions(), kWant.companions);
  EXPECT_EQ(tlpq_shim_has_hosting(), kWant.hosting);
  EXPECT_EQ(tlpq_shim_has_cable(), kWant.cable);
  EXPECT_EQ(tlpq_shim_has_layouts(), kWant.layouts);
  EXPECT_EQ(libraryHasCompanions(), kWant.companions);
  EXPECT_EQ(libraryHasHosting(), kWant.hosting);
  EXPECT_EQ(libraryHasCable(), kWant.cable);
  EXPECT_EQ(libraryHasLayouts(), kWant.layouts);
}

TEST(Shim, EventReadersGiveZeroForANullRecordOrWithoutCompanions) {
  EXPECT_EQ(tlpq_shim_event_role(nullptr), 0u);
  EXPECT_EQ(tlpq_shim_event_offer(nullptr), 0u);
  EXPECT_EQ(tlpq_shim_event_offer_expires_s(nullptr), 0u);
  tlpq_event e{};
  e.role = 2;
  e.offer = 0x1234567890ULL;
  e.expires_in_s = 30;
  EXPECT_EQ(tlpq_shim_event_role(&e), kWant.companions ? 2u : 0u);
  EXPECT_EQ(tlpq_shim_event_offer(&e), kWant.companions ? 0x1234567890ULL : 0u);
  EXPECT_EQ(tlpq_shim_event_offer_expires_s(&e), kWant.companions ? 30u : 0u);
}

// The wrappers of absent groups answer 1 without touching the library; the cable connect leaves
// its out session null either way.
TEST(Shim, AbsentGroupsAnswerInvalidArgument) {
  auto* foreign = reinterpret_cast<tlpq_session*>(alignof(uint64_t) * 1024);  // never read
  const auto absent = [](bool present, tlpq_status got) { return present || got == TLPQ_INVALID_ARGUMENT; };
  uint32_t role = 77;
  EXPECT_TRUE(absent(kWant.companions, tlpq_shim_session_role(foreign, &role)));
  EXPECT_TRUE(absent(kWant.companions, tlpq_shim_session_set_display_name(foreign, "Ann")));
  EXPECT_TRUE(absent(kWant.companions, tlpq_shim_session_present(foreign, true)));
  EXPECT_TRUE(absent(kWant.companions, tlpq_shim_session_decline_room(foreign, 1)));
  tlpq_session* accepted = foreign;
  EXPECT_TRUE(absent(kWant.companions, tlpq_shim_session_accept_room(foreign, 1, 2, &accepted)));
  EXPECT_EQ(accepted, nullptr);
  EXPECT_TRUE(absent(kWant.hosting, tlpq_shim_session_host_start(foreign)));
  EXPECT_TRUE(absent(kWant.hosting, tlpq_shim_session_host_cancel(foreign)));
  EXPECT_TRUE(absent(kWant.hosting, tlpq_shim_session_room_control(foreign, 1)));
  EXPECT_TRUE(absent(kWant.hosting, tlpq_shim_session_choose_team(foreign, "t")));
  EXPECT_TRUE(absent(kWant.layouts, tlpq_shim_session_set_layout(foreign, "screen")));
  EXPECT_TRUE(absent(kWant.library, tlpq_shim_session_send_speaker_pcm(foreign, nullptr, 0)));
  tlpq_session* cable = foreign;
  EXPECT_TRUE(absent(kWant.cable, tlpq_shim_connect_cable("https://127.0.0.1:1", nullptr, nullptr, 2, nullptr,
                                                          libraryEventTrampoline, nullptr, &cable)));
  EXPECT_EQ(cable, nullptr);
  EXPECT_EQ(tlpq_shim_connect_cable(nullptr, nullptr, nullptr, 2, nullptr, nullptr, nullptr, nullptr),
            TLPQ_INVALID_ARGUMENT);  // a null out slot is not written
  EXPECT_EQ(role, 77u);
}

#if !TLPQ_VARIANT_EMPTY
using testing::LibraryDouble;

class ShimOnDouble : public ::testing::Test {
 protected:
  void SetUp() override { LibraryDouble::instance().reset(); }
  void TearDown() override { LibraryDouble::instance().reset(); }

  tlpq_session* connect() {
    tlpq_session* s = LibraryDouble::connect(libraryEventTrampoline, nullptr);
    EXPECT_NE(s, nullptr);
    return s;
  }
  std::string id(tlpq_session* s) { return " #" + std::to_string(LibraryDouble::instance().sessionId(s)); }
};

TEST_F(ShimOnDouble, LeaveSaysGoodbyeWhereItCanAndFallsBackToClose) {
  tlpq_session* s = connect();
  const std::string n = id(s);
  tlpq_shim_session_leave(s);
  const auto calls = LibraryDouble::instance().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (kWant.companions ? "tlpq_session_leave" : "tlpq_session_close") + n);
  EXPECT_EQ(LibraryDouble::instance().openSessions(), 0u);
}

TEST_F(ShimOnDouble, PresentWrappersPassArgumentsAndStatusesThrough) {
  tlpq_session* s = connect();
  auto& lib = LibraryDouble::instance();
  struct Case {
    bool present;
    const char* entry;
    std::function<tlpq_status()> call;
  };
  tlpq_session* accepted = nullptr;
  const int16_t pcm[480] = {};
  const Case cases[] = {
      {kWant.companions, "tlpq_session_set_display_name", [&] { return tlpq_shim_session_set_display_name(s, "A"); }},
      {kWant.companions, "tlpq_session_present", [&] { return tlpq_shim_session_present(s, true); }},
      {kWant.companions, "tlpq_session_decline_room", [&] { return tlpq_shim_session_decline_room(s, 4); }},
      {kWant.companions, "tlpq_session_accept_room", [&] { return tlpq_shim_session_accept_room(s, 4, 2, &accepted); }},
      {kWant.hosting, "tlpq_session_host_start", [&] { return tlpq_shim_session_host_start(s); }},
      {kWant.hosting, "tlpq_session_host_cancel", [&] { return tlpq_shim_session_host_cancel(s); }},
      {kWant.hosting, "tlpq_session_room_control", [&] { return tlpq_shim_session_room_control(s, 2); }},
      {kWant.hosting, "tlpq_session_choose_team", [&] { return tlpq_shim_session_choose_team(s, "t"); }},
      {kWant.layouts, "tlpq_session_set_layout", [&] { return tlpq_shim_session_set_layout(s, "screen-notes"); }},
      {true, "tlpq_session_send_speaker_pcm", [&] { return tlpq_shim_session_send_speaker_pcm(s, pcm, 480); }},
  };
  for (const auto& c : cases) {
    if (!c.present) continue;
    lib.setStatus(c.entry, TLPQ_BOX_REFUSED);
    EXPECT_EQ(c.call(), TLPQ_BOX_REFUSED) << c.entry;
    lib.setStatus(c.entry, TLPQ_OK);
    EXPECT_EQ(c.call(), TLPQ_OK) << c.entry;
    EXPECT_EQ(lib.calls().back(), c.entry + id(s));
  }
  if (kWant.companions) {
    uint32_t role = 0;
    lib.setRole(2);
    EXPECT_EQ(tlpq_shim_session_role(s, &role), TLPQ_OK);
    EXPECT_EQ(role, 2u);
    ASSERT_NE(accepted, nullptr);
    tlpq_session_close(accepted);
  }
  if (kWant.cable) {
    tlpq_key* k = LibraryDouble::makeKey();
    tlpq_session* cable = nullptr;
    EXPECT_EQ(
        tlpq_shim_connect_cable("https://127.0.0.1:1", nullptr, k, 2, "x", libraryEventTrampoline, nullptr, &cable),
        TLPQ_OK);
    EXPECT_NE(cable, nullptr);
    tlpq_session_close(cable);
    tlpq_key_free(k);
  }
  tlpq_session_close(s);
}
#endif

// --- the event trampoline ---

struct Delivered {
  uint64_t generation;
  LibraryEvent event;
};

constexpr uint64_t kGeneration = 42;

class Trampoline : public ::testing::Test {
 protected:
  audio::testing::MicRegion region;
  std::shared_ptr<audio::RoomMicWriter> writer = std::make_shared<audio::RoomMicWriter>();
  std::mutex mu;
  std::vector<Delivered> delivered;
  std::shared_ptr<LinkHub> hub = std::make_shared<LinkHub>(kGeneration, writer, [this](uint64_t g, LibraryEvent e) {
    std::lock_guard lk(mu);
    delivered.push_back({g, std::move(e)});
  });
  void SetUp() override { writer->bind(region.mic, region.shm, kGeneration); }
};

TEST_F(Trampoline, EachKindBecomesItsEventOrNothing) {
  using namespace library_events;
  std::string reason = "superseded", detail = "by another";
  const auto record = [](uint32_t kind) {
    tlpq_event e{};
    e.kind = kind;
    return e;
  };
  struct Case {
    const char* name;
    tlpq_event record;
    std::optional<LibraryEvent> want;
  };
  tlpq_event connected = record(TLPQ_EVENT_CONNECTED);
  connected.scopes = 10;
  connected.role = 2;
  tlpq_event closed = record(TLPQ_EVENT_CLOSED);
  closed.text = reason.c_str();
  closed.detail = detail.c_str();
  tlpq_event room = record(TLPQ_EVENT_ROOM_STATE);
  room.rec = 2;
  room.countdown_s = 3;
  room.flags = 5;
  tlpq_event offered = record(TLPQ_EVENT_OFFERED);
  offered.offer = 9;
  offered.expires_in_s = 30;
  tlpq_event withdrawn = record(TLPQ_EVENT_OFFER_WITHDRAWN);
  withdrawn.offer = 9;
  tlpq_event host = record(TLPQ_EVENT_HOST_STATE);
  host.text = R"({"state":"idle"})";
  const auto only = [](bool when, LibraryEvent e) { return when ? std::optional<LibraryEvent>(e) : std::nullopt; };
  const Case cases[] = {
      {"connected", connected, Connected{10, kWant.companions ? 2u : 0u}},
      {"video", record(TLPQ_EVENT_VIDEO), std::nullopt},
      {"renewed", record(TLPQ_EVENT_RENEWED), std::nullopt},
      {"closed", closed, Closed{"superseded", "by another"}},
      {"closed without texts", record(TLPQ_EVENT_CLOSED), Closed{}},
      {"keyframe", record(TLPQ_EVENT_KEYFRAME_WANTED), KeyframeWanted{}},
      {"room", room, Room{2, 3, 5}},
      {"offered", offered, only(kWant.companions, Offered{9, 30})},
      {"withdrawn", withdrawn, only(kWant.companions, OfferWithdrawn{9})},
      {"replaced", record(TLPQ_EVENT_PRESENTING_REPLACED), only(kWant.companions, PresentEnded{})},
      {"host", host, only(kWant.hosting, Host{R"({"state":"idle"})"})},
      {"host without text", record(TLPQ_EVENT_HOST_STATE), only(kWant.hosting, Host{})},
      {"unknown", record(99), std::nullopt},
  };
  for (const auto& c : cases) {
    delivered.clear();
    libraryEventTrampoline(hub.get(), &c.record);
    if (!c.want) {
      EXPECT_TRUE(delivered.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(delivered.size(), 1u) << c.name;
    EXPECT_EQ(delivered[0].generation, kGeneration) << c.name;
    EXPECT_EQ(delivered[0].event, *c.want) << c.name;
  }
  // The reason was copied: the library may reuse its buffer as soon as the callback returns.
  libraryEventTrampoline(hub.get(), &closed);
  reason.assign(reason.size(), '#');
  EXPECT_EQ(std::get<Closed>(delivered.back().event).reason, "superseded");
}

TEST_F(Trampoline, RoomAudioGoesToTheWriterCappedAndNeverAsAnEvent) {
  const std::vector<int16_t> pcm(60'000, 100);
  struct Case {
    const int16_t* pcm;
    size_t count;
    uint64_t offered;
  };
  const Case cases[] = {{pcm.data(), 60'000, 48'000}, {pcm.data(), 960, 960}, {nullptr, 960, 0}, {pcm.data(), 0, 0}};
  for (const auto& c : cases) {
    audio::testing::MicRegion fresh;
    writer->bind(fresh.mic, fresh.shm, kGeneration);
    tlpq_event e{};
    e.kind = TLPQ_EVENT_AUDIO;
    e.pcm = c.pcm;
    e.pcm_len = c.count;
    libraryEventTrampoline(hub.get(), &e);
    EXPECT_EQ(fresh.offered(), c.offered) << c.count;
    writer->unbind();
  }
  EXPECT_TRUE(delivered.empty());
  // Another link's writer generation: the samples are not this link's to write.
  writer->bind(region.mic, region.shm, kGeneration + 1);
  tlpq_event e{};
  e.kind = TLPQ_EVENT_AUDIO;
  e.pcm = pcm.data();
  e.pcm_len = 960;
  libraryEventTrampoline(hub.get(), &e);
  EXPECT_EQ(region.offered(), 0u);
}

TEST_F(Trampoline, NullRecordOrContextIsIgnored) {
  tlpq_event e{};
  e.kind = TLPQ_EVENT_KEYFRAME_WANTED;
  libraryEventTrampoline(nullptr, &e);
  libraryEventTrampoline(hub.get(), nullptr);
  EXPECT_TRUE(delivered.empty());
}

#if !TLPQ_VARIANT_EMPTY
// From the library's own thread, with texts the library scribbles over once the callback returned.
TEST_F(Trampoline, EventsFromTheLibraryThreadArriveWithTheirTextsIntact) {
  auto& lib = LibraryDouble::instance();
  lib.reset();
  tlpq_session* s = LibraryDouble::connect(libraryEventTrampoline, hub.get());
  ASSERT_NE(s, nullptr);
  testing::DoubleEvent closed;
  closed.kind = TLPQ_EVENT_CLOSED;
  closed.text = "hello-rejected";
  closed.detail = "code=busy";
  lib.emit(s, closed);
  testing::DoubleEvent audio;
  audio.kind = TLPQ_EVENT_AUDIO;
  audio.pcm.assign(960, 7);
  lib.emit(s, audio);
  lib.flush();
  tlpq_session_close(s);
  lib.emit(s, closed);  // after close: never delivered
  lib.flush();
  std::lock_guard lk(mu);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].event, LibraryEvent(library_events::Closed{"hello-rejected", "code=busy"}));
  EXPECT_EQ(region.offered(), 960u);
}
#endif

}  // namespace
}  // namespace pontiq::app

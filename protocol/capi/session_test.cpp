#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "protocol/capi/handles.h"
#include "protocol/capi/include/tlpq.h"
#include "protocol/rtc/transport/srtp.h"

namespace talpontiq::ffi {
namespace {

void ignore_event(void*, const tlpq_event*) {}

struct KeyFree {
  void operator()(tlpq_key* k) const { tlpq_key_free(k); }
};

TEST(CInterfaceLoading, SrtpStartsWithoutALink) {
  // Loading the library began it on a thread of its own; no link has been asked for here.
  for (int i = 0; i < 1000 && !rtc::SrtpSession::libraryInitialized(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rtc::SrtpSession::libraryInitialized());
  EXPECT_TRUE(rtc::SrtpSession::initializeLibrary());
}

TEST(CInterfaceLinking, ArgumentsAreCheckedBeforeTheBoxIsAsked) {
  tlpq_key* raw = nullptr;
  ASSERT_EQ(tlpq_key_generate(&raw), TLPQ_OK);
  std::unique_ptr<tlpq_key, KeyFree> key(raw);
  const char* url = "http://127.0.0.1:1";
  tlpq_session* out = reinterpret_cast<tlpq_session*>(0x8);

  EXPECT_EQ(tlpq_connect(nullptr, nullptr, "1", raw, 6, nullptr, ignore_event, nullptr, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_connect(url, nullptr, "1", raw, 6, nullptr, nullptr, nullptr, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_connect(url, nullptr, nullptr, raw, 6, nullptr, ignore_event, nullptr, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_connect(url, nullptr, "1", raw, 4, nullptr, ignore_event, nullptr, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_connect(url, nullptr, "1", nullptr, 6, nullptr, ignore_event, nullptr, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_connect(url, nullptr, "1", raw, 6, nullptr, ignore_event, nullptr, nullptr), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(out, reinterpret_cast<tlpq_session*>(0x8));
  EXPECT_EQ(tlpq_connect(url, nullptr, "1", raw, 6, nullptr, ignore_event, nullptr, &out), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(out, nullptr);

  alignas(8) char text[64];
  alignas(8) size_t len = 7;
  EXPECT_EQ(tlpq_box_fingerprint(url, nullptr, text, sizeof text, nullptr), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(tlpq_box_fingerprint(url, nullptr, text, sizeof text, &len), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(len, 0u);
}

TEST(CInterfaceLinking, ForeignSessionHandlesAreRefusedAndIgnored) {
  alignas(8) uint64_t fake[8] = {0x1234};
  auto* s = reinterpret_cast<tlpq_session*>(fake);
  auto* misaligned = reinterpret_cast<tlpq_session*>(reinterpret_cast<char*>(fake) + 1);
  uint32_t role = 0;
  alignas(8) uint64_t stats[4] = {};
  const int16_t pcm[2] = {};
  const uint8_t unit[4] = {0, 0, 0, 1};
  EXPECT_EQ(tlpq_session_role(s, nullptr), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_role(s, &role), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_role(misaligned, &role), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_stats(s, stats), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_speaker_pcm(s, pcm, 2), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_send_screen(s, unit, 4, 1), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_present(nullptr, 1), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_session_request_keyframe(s), TLPQ_INVALID_ARGUMENT);
  tlpq_session_leave(s);
  tlpq_session_close(misaligned);
  tlpq_session_close(nullptr);
  EXPECT_EQ(fake[0], 0x1234u);
}

TEST(CInterfaceStatus, EveryClientErrorKindHasItsCode) {
  using client::Error;
  const std::pair<Error, tlpq_status> table[] = {
      {Error::box_url("x"), TLPQ_INVALID_ARGUMENT},
      {Error::http("x"), TLPQ_BOX_UNREACHABLE},
      {Error::refused("nope", 404, 5), TLPQ_BOX_REFUSED},
      {Error::unexpected("x"), TLPQ_BOX_PROTOCOL},
      {Error::signaling("x"), TLPQ_BOX_UNREACHABLE},
      {Error::network("x"), TLPQ_BOX_UNREACHABLE},
      {Error::session_error(::talpontiq::session::error::SessionError::NoLocalCandidates{}), TLPQ_BOX_PROTOCOL},
      {Error::key("x"), TLPQ_KEY_UNUSABLE},
      {Error::invalid_scopes("x"), TLPQ_INVALID_ARGUMENT},
      {Error::wrong_box(client::http::AuthorityFingerprint{}), TLPQ_BOX_UNEXPECTED},
  };
  for (const auto& [error, status] : table) EXPECT_EQ(status_of(error), status) << client::describe(error);
}

}  // namespace
}  // namespace talpontiq::ffi

#include "protocol/client/session/renewal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "protocol/client/pairing.h"
#include "protocol/client/testing/test_box.h"

namespace talpontiq::client::session {
namespace {

using tal::base::kNanosPerSecond;
using tal::base::ManualClock;
using SessionError = ::talpontiq::session::error::SessionError;

constexpr uint64_t kWallStart = ManualClock::kDefaultWallStart / kNanosPerSecond;

Grant grant_until(uint64_t expires_at, std::string hold = "h1") {
  Grant g;
  g.grant = {1, 2, 3};
  g.hold_id = std::move(hold);
  g.expires_at = expires_at;
  return g;
}

class FakeSession : public RenewTarget {
 public:
  std::expected<void, SessionError> renew(std::span<const uint8_t> grant) override {
    renewed.emplace_back(grant.begin(), grant.end());
    if (refuse) return std::unexpected(SessionError(SessionError::WrongHold{}));
    return {};
  }
  std::vector<std::vector<uint8_t>> renewed;
  bool refuse = false;
};

// Runs each renewal body at once on the calling thread, counting starts.
struct Harness {
  explicit Harness(uint64_t expires_at) : link(std::make_shared<GrantCell>(grant_until(expires_at))) {}

  Renewal make() {
    return Renewal(
        link->get(),
        [this](const Grant& g, uint64_t now) {
          asked_at.push_back(now);
          if (failures > 0) {
            --failures;
            return std::expected<Grant, Error>(std::unexpected(Error::network("Connection refused")));
          }
          Grant next = g;
          next.grant = {9, static_cast<uint8_t>(asked_at.size())};
          next.expires_at = now + 3600;
          return std::expected<Grant, Error>(next);
        },
        link, clock, Diag(sink),
        [this](std::function<void()> body) {
          ++starts;
          start_times.push_back(clock.monotonicNanos());
          if (!die) body();
          return true;
        });
  }
  int64_t now() const { return clock.monotonicNanos(); }
  void advance_s(int64_t s) { clock.advance(s * kNanosPerSecond); }

  ManualClock clock;
  std::shared_ptr<GrantCell> link;
  std::shared_ptr<talpontiq::session::diag::RecordingSink> sink =
      std::make_shared<talpontiq::session::diag::RecordingSink>();
  FakeSession session;
  std::vector<uint64_t> asked_at;
  std::vector<int64_t> start_times;
  int starts = 0;
  int failures = 0;
  bool die = false;
};

TEST(Renewal, StartsWhenAFifthOfTheLifetimeIsLeft) {
  Harness h(kWallStart + 3600);
  Renewal r = h.make();
  EXPECT_EQ(r.lifetime(), 3600u);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 0);
  h.advance_s(3600 - 721);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 0);
  h.advance_s(1);  // 720 s left
  r.step(h.now(), true, h.session);
  ASSERT_EQ(h.starts, 1);
  EXPECT_EQ(h.asked_at.at(0), kWallStart + 2880);
  // Taken on that same turn: the new grant is stored, announced and gives the new lifetime.
  EXPECT_FALSE(r.in_flight());
  EXPECT_EQ(h.session.renewed.size(), 1u);
  EXPECT_EQ(h.link->get().grant, (std::vector<uint8_t>{9, 1}));
  EXPECT_EQ(r.lifetime(), 3600u);
}

TEST(Renewal, AGrantWithFourSecondsLeftRenewsAtExpiry) {
  Harness h(kWallStart + 4);
  Renewal r = h.make();
  EXPECT_EQ(r.lifetime(), 4u);
  h.advance_s(3);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 0);
  h.advance_s(1);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 1);
}

TEST(Renewal, NeverBeforeLive) {
  Harness h(kWallStart + 10);
  Renewal r = h.make();
  h.advance_s(20);
  for (int i = 0; i < 3; ++i) r.step(h.now(), false, h.session);
  EXPECT_EQ(h.starts, 0);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 1);
}

TEST(Renewal, FailuresRetryFiveSecondsApartAndSuccessClearsTheRetry) {
  Harness h(kWallStart + 100);
  h.failures = 2;
  Renewal r = h.make();
  h.advance_s(90);
  r.step(h.now(), true, h.session);
  ASSERT_TRUE(r.retry_at().has_value());
  EXPECT_EQ(*r.retry_at(), h.now() + 5 * kNanosPerSecond);
  h.advance_s(4);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 1);
  h.advance_s(1);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 2);
  EXPECT_EQ(h.start_times[1] - h.start_times[0], 5 * kNanosPerSecond);
  h.advance_s(5);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 3);
  EXPECT_FALSE(r.retry_at().has_value());
  EXPECT_EQ(r.lifetime(), 3600u);
  const auto failed = h.sink->named("pontiq.renew_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0].field("error"), "network: Connection refused");
}

TEST(Renewal, AThreadThatEndsWithoutAResultIsAFailure) {
  Harness h(kWallStart + 1);
  h.die = true;
  Renewal r = h.make();
  h.advance_s(1);
  r.step(h.now(), true, h.session);
  EXPECT_FALSE(r.in_flight());
  const auto failed = h.sink->named("pontiq.renew_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "http: the renewal thread died");
  EXPECT_TRUE(r.retry_at().has_value());
}

TEST(Renewal, AThreadThatCannotStartIsRetriedLater) {
  ManualClock clock;
  auto link = std::make_shared<GrantCell>(grant_until(kWallStart));
  int starts = 0;
  Renewal r(
      link->get(), [](const Grant& g, uint64_t) { return std::expected<Grant, Error>(g); }, link, clock, {},
      [&](std::function<void()>) {
        ++starts;
        return false;
      });
  FakeSession session;
  r.step(clock.monotonicNanos(), true, session);
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(r.in_flight());
  EXPECT_EQ(r.retry_at(), clock.monotonicNanos() + Renewal::kRetryNanos);
}

TEST(Renewal, AClockBefore1970CountsTheWholeExpiryAndAsksAtZero) {
  Harness later(50);
  later.clock.setWall(-5 * kNanosPerSecond);
  Renewal r = later.make();
  EXPECT_EQ(r.lifetime(), 50u);
  r.step(later.now(), true, later.session);
  EXPECT_EQ(later.starts, 0);  // the whole 50 s count as remaining

  Harness expired(0);
  expired.clock.setWall(-5 * kNanosPerSecond);
  Renewal r0 = expired.make();
  r0.step(expired.now(), true, expired.session);
  ASSERT_EQ(expired.starts, 1);
  EXPECT_EQ(expired.asked_at.at(0), 0u);
}

TEST(Renewal, AGrantTheSessionRefusesStaysStored) {
  Harness h(kWallStart + 1);
  h.session.refuse = true;
  Renewal r = h.make();
  h.advance_s(1);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.link->get().grant, (std::vector<uint8_t>{9, 1}));
  EXPECT_EQ(r.grant().grant, (std::vector<uint8_t>{9, 1}));
  EXPECT_EQ(h.sink->count("pontiq.renew_unsent"), 1u);
  EXPECT_FALSE(r.retry_at().has_value());
  // No retry follows: the stored grant has a full lifetime ahead.
  h.advance_s(6);
  r.step(h.now(), true, h.session);
  EXPECT_EQ(h.starts, 1);
}

TEST(Renewal, AResultThatOutlivedItsSessionIsDropped) {
  ManualClock clock;
  auto link = std::make_shared<GrantCell>(grant_until(kWallStart));
  std::latch release(1);
  std::atomic<bool> finished{false};
  FakeSession session;
  {
    Renewal r(
        link->get(),
        [&](const Grant& g, uint64_t) {
          release.wait();
          return std::expected<Grant, Error>(g);
        },
        link, clock, {},
        [&](std::function<void()> body) {
          return start_renew_thread([body = std::move(body), &finished] {
            body();
            finished = true;
          });
        });
    r.step(clock.monotonicNanos(), true, session);
    EXPECT_TRUE(r.in_flight());
  }
  release.count_down();
  while (!finished) std::this_thread::yield();
  EXPECT_TRUE(session.renewed.empty());
  EXPECT_EQ(link->get().grant, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(GrantCell, CopiesAreAlwaysWholeGrants) {
  const Grant a = grant_until(1, std::string(64, 'a'));
  Grant b = grant_until(2, std::string(64, 'b'));
  b.grant.assign(4096, 0xbb);
  GrantCell cell(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) cell.set(i % 2 ? a : b);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const Grant g = cell.get();
        if (!(g == a) && !(g == b)) ++torn;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Renewal, OneRenewalOverHttpsAgainstTheTestBox) {
  testing::TestBox box({.lifetime_s = 4});
  const ClientKey key = *ClientKey::from_secret(std::array<uint8_t, 32>{5, 6, 7});
  auto paired = http::request_grant_with_roles(box.base_url(), box.pin(), box.authority(), "482913", key,
                                               std::vector<core::messages::Scope>{core::messages::Scope::Mic});
  ASSERT_TRUE(paired.has_value()) << describe(paired.error());
  // The loop's clock stands one second before expiry, then at it; the box itself runs on the system clock.
  ManualClock clock(ManualClock::kDefaultStart, static_cast<int64_t>(paired->expires_at - 1) * kNanosPerSecond);
  auto link = std::make_shared<GrantCell>(*paired);
  box.set_lifetime(60);  // the renewed grant runs a minute
  auto sink = std::make_shared<talpontiq::session::diag::RecordingSink>();
  Renewal r(*paired, Renewal::over_api(box.base_url(), box.pin(), key), link, clock, Diag(sink));
  EXPECT_EQ(r.lifetime(), 1u);
  FakeSession session;
  r.step(clock.monotonicNanos(), true, session);
  EXPECT_FALSE(r.in_flight());
  clock.advance(kNanosPerSecond);
  r.step(clock.monotonicNanos(), true, session);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.in_flight() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    r.step(clock.monotonicNanos(), true, session);
  }
  ASSERT_EQ(session.renewed.size(), 1u) << (sink->events().empty() ? "" : *sink->events()[0].field("error"));
  EXPECT_NE(link->get().grant, paired->grant);
  EXPECT_EQ(link->get().hold_id, paired->hold_id);
  EXPECT_GT(link->get().expires_at, paired->expires_at);
  EXPECT_EQ(r.lifetime(), link->get().expires_at - (paired->expires_at));
  ASSERT_EQ(box.signed_requests().size(), 1u);
  EXPECT_TRUE(box.signed_requests()[0].verified);
}

TEST(Renewal, AnOutsideSignerIsCalledOnlyWhileTheSigningGateIsOpen) {
  struct Case {
    const char* name;
    bool close_first;  // the session shuts down after the thread started, before it signs
    int calls;
    size_t requests;
  };
  const Case kCases[] = {{"open", false, 1, 1}, {"closed", true, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TestBox box(testing::TestBox::Config{.tls = false});
    const ClientKey key = *ClientKey::from_secret(std::array<uint8_t, 32>{5, 6, 7});
    auto paired = http::request_grant_with_roles(box.base_url(), box.pin(), box.authority(), "482913", key,
                                                 std::vector<core::messages::Scope>{core::messages::Scope::Mic});
    ASSERT_TRUE(paired.has_value()) << describe(paired.error());
    std::atomic<int> calls{0};
    const ClientKey outside(ClientKey::External{
        key.public_key(), std::make_shared<const ClientKey::Signer>([&](std::span<const uint8_t> m) {
          ++calls;
          return key.sign(m);
        })});
    ManualClock clock(ManualClock::kDefaultStart, static_cast<int64_t>(paired->expires_at) * kNanosPerSecond);
    auto link = std::make_shared<GrantCell>(*paired);
    auto sink = std::make_shared<talpontiq::session::diag::RecordingSink>();
    auto gate = std::make_shared<SignGate>();
    std::function<void()> started;  // the renewal thread's body, run when the case says
    Renewal r(*paired, Renewal::over_api(box.base_url(), box.pin(), gated(outside, gate)), link, clock, Diag(sink),
              [&](std::function<void()> body) {
                started = std::move(body);
                return true;
              });
    FakeSession session;
    r.step(clock.monotonicNanos(), true, session);
    ASSERT_TRUE(started);
    ASSERT_TRUE(r.in_flight());
    if (c.close_first) gate->close();
    started();
    r.step(clock.monotonicNanos(), true, session);
    EXPECT_FALSE(r.in_flight());
    EXPECT_EQ(calls.load(), c.calls);
    EXPECT_EQ(box.signed_requests().size(), c.requests);
    EXPECT_EQ(session.renewed.size(), c.requests);
    const auto failed = sink->named("pontiq.renew_failed");
    if (c.close_first) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(*failed[0].field("error"), "key: the client key would not sign");
      EXPECT_TRUE(r.retry_at().has_value());
    } else {
      EXPECT_TRUE(failed.empty());
    }
  }
}

}  // namespace
}  // namespace talpontiq::client::session

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dnssd/avahi_service_discovery.h"
#include "platform/dnssd/sim_service_discovery.h"
#include "platform/dnssd/testing/avahi_daemon.h"
#include "platform/netif/testing/private_namespace.h"

namespace platform::dnssd {
namespace {

using tal::base::ThreadQueue;
using tal::base::VirtualScheduler;

const std::string kType = "_talvane-room._tcp";

TEST(SimServiceDiscovery, BrowserGetsReadyThenTheResultsAndNothingAfterCancel) {
  VirtualScheduler sched;
  auto q = sched.makeQueue("browser");
  SimServiceDiscovery sim;
  const ServiceResult a{"Box A", kType, "local.", 2, "en0", std::map<std::string, std::string>{{"box", "a"}}};
  sim.setResults(kType, {a});
  std::vector<BrowserState> states;
  std::vector<std::vector<ServiceResult>> results;
  auto b = sim.browse(
      kType, "local.", *q, [&](const BrowserState& s) { states.push_back(s); },
      [&](const std::vector<ServiceResult>& r) { results.push_back(r); });
  sched.runUntilIdle();
  EXPECT_EQ(states, std::vector<BrowserState>{state::Ready{}});
  EXPECT_EQ(results, std::vector<std::vector<ServiceResult>>{{a}});
  sim.setState(kType, state::Waiting{{NetworkError::Kind::dns, kPolicyDenied}});
  sim.setResults(kType, {});
  // Queued before the cancel, run after it: still dropped.
  b->cancel();
  sched.runUntilIdle();
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(sim.liveBrowsers(), 0u);
}

TEST(SimServiceDiscovery, ResolveAnswersFromItsScript) {
  VirtualScheduler sched;
  auto q = sched.makeQueue("resolve");
  SimServiceDiscovery sim;
  sim.scriptResolve("Box A", {0, {{0, "box.local.", htons(8443)}, {0, "other.local.", htons(1)}}});
  sim.scriptResolve("Broken", {-65537, {}});
  std::vector<ResolveAnswer> answers;
  auto r = sim.resolve(0, "Box A", kType, "local.", *q, [&](const ResolveAnswer& a) { answers.push_back(a); });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Resolve>>(r));
  sched.runUntilIdle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].host, "box.local.");
  EXPECT_EQ(ntohs(answers[0].portNetworkOrder), 8443);
  EXPECT_EQ(sim.liveResolves(), 1u);
  std::get<std::unique_ptr<Resolve>>(r)->cancel();
  EXPECT_EQ(sim.liveResolves(), 0u);
  EXPECT_EQ(std::get<int32_t>(sim.resolve(0, "Broken", kType, "local.", *q, [](const ResolveAnswer&) {})), -65537);
}

// What a real browser reported, waited on from the test thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BrowserState> states;
  std::vector<ServiceResult> results;
  std::vector<ResolveAnswer> answers;

  template <typename Pred>
  bool waitFor(Pred pred, int seconds = 20) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
  }
  bool sawState(const BrowserState& s) { return std::find(states.begin(), states.end(), s) != states.end(); }
  std::optional<ServiceResult> result(const std::string& name) {
    for (const auto& r : results) {
      if (r.name == name) return r;
    }
    return std::nullopt;
  }
};

TEST(AvahiServiceDiscovery, PublishedServiceIsBrowsedResolvedAndWithdrawn) {
  TAL_IN_PRIVATE_NAMESPACE(90);
  std::string why;
  auto daemon = testing::AvahiDaemon::start(&why);
  if (!daemon) GTEST_SKIP() << why;

  ThreadQueue queue("browser");
  AvahiServiceDiscovery avahi;
  Seen seen;
  auto browser = avahi.browse(
      kType, "local", queue,
      [&](const BrowserState& s) {
        std::lock_guard lock(seen.mu);
        seen.states.push_back(s);
        seen.cv.notify_all();
      },
      [&](const std::vector<ServiceResult>& r) {
        std::lock_guard lock(seen.mu);
        seen.results = r;
        seen.cv.notify_all();
      });
  ASSERT_TRUE(seen.waitFor([&] { return seen.sawState(state::Ready{}); })) << "no ready state";

  auto box = daemon->publish("Box One", kType, 8443, {"pontiq=1", "codes=1", "box=b1", "room=Room One"});
  ASSERT_TRUE(box) << "avahi-publish did not confirm";
  ASSERT_TRUE(seen.waitFor([&] { return seen.result("Box One").has_value(); })) << "not browsed";
  ServiceResult found;
  {
    std::lock_guard lock(seen.mu);
    found = *seen.result("Box One");
    // One result however many protocols saw it.
    EXPECT_EQ(std::count_if(seen.results.begin(), seen.results.end(),
                            [](const ServiceResult& r) { return r.name == "Box One"; }),
              1);
  }
  EXPECT_EQ(found.type, kType);
  EXPECT_EQ(found.interfaceName, "lo");
  EXPECT_GT(found.interfaceIndex, 0u);
  ASSERT_TRUE(found.txt);
  EXPECT_EQ(found.txt->at("box"), "b1");
  EXPECT_EQ(found.txt->at("room"), "Room One");

  ThreadQueue resolveQueue("resolve");
  auto started = avahi.resolve(found.interfaceIndex, found.name, found.type, found.domain, resolveQueue,
                               [&](const ResolveAnswer& a) {
                                 std::lock_guard lock(seen.mu);
                                 seen.answers.push_back(a);
                                 seen.cv.notify_all();
                               });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Resolve>>(started));
  ASSERT_TRUE(seen.waitFor([&] { return !seen.answers.empty(); })) << "no resolve answer";
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.answers[0].error, 0);
    EXPECT_EQ(seen.answers[0].host, "127.0.0.1");
    EXPECT_EQ(seen.answers[0].portNetworkOrder, htons(8443));
  }
  resolveQueue.sync([&] { std::get<std::unique_ptr<Resolve>>(started)->cancel(); });

  box->stop();
  EXPECT_TRUE(seen.waitFor([&] { return !seen.result("Box One"); })) << "not withdrawn";

  daemon->stopResponder();
  EXPECT_TRUE(seen.waitFor([&] {
    return seen.sawState(state::Waiting{{NetworkError::Kind::dns, -26}});
  })) << "the responder's absence is no wait";

  // The browser finds the responder again when it comes back.
  {
    std::lock_guard lock(seen.mu);
    seen.states.clear();
  }
  ASSERT_TRUE(daemon->startResponder(&why)) << why;
  ASSERT_TRUE(seen.waitFor([&] { return seen.sawState(state::Ready{}); })) << "no ready state after the return";
  auto again = daemon->publish("Box Two", kType, 9443, {"pontiq=1", "codes=1", "box=b2", "room=Room Two"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(seen.waitFor([&] { return seen.result("Box Two").has_value(); })) << "not browsed after the return";
  queue.sync([&] { browser->cancel(); });
}

}  // namespace
}  // namespace platform::dnssd

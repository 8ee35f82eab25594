#include "pontiq/app/room_browser.h"

#include <gtest/gtest.h>

#include "platform/dnssd/sim_service_discovery.h"

namespace pontiq::app {
namespace {

using core::BrowseState;
using core::RoomEvent;
using core::events::BrowseStateChanged;
using core::events::Found;
using core::events::Lost;
using platform::dnssd::NetworkError;
using platform::dnssd::ServiceResult;
namespace st = platform::dnssd::state;

const std::string kType = "_talvane-room._tcp";
const std::string kPin(64, 'a');

ServiceResult result(const std::string& box, const std::string& ifname, uint32_t index = 2, bool pinned = false) {
  std::map<std::string, std::string> txt{{"pontiq", "1"}, {"codes", "1"}, {"box", box}, {"room", "Room " + box}};
  if (pinned) txt["cert"] = kPin;
  return ServiceResult{"Box " + box, kType + ".", "local.", index, ifname, txt};
}

// The browser on virtual time: the command queue and the auto-link queue on one scheduler, the
// scripted registry and path monitor, resolves and box-info reads answered from tables.
class RoomBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RoomBrowserServices s;
    s.dnssd = dnssd;
    s.paths = paths;
    s.cableInterfaces = [this] { return cable; };
    s.resolve = [this](const FoundRoom& r, double timeout) -> std::optional<ServiceResolver::Target> {
      EXPECT_EQ(timeout, 5);
      EXPECT_TRUE(info->isCurrent());
      if (unresolvable.contains(r.name)) return std::nullopt;
      return ServiceResolver::Target{r.advert.boxID + ".local.", 8443};
    };
    s.fetchInfo = [this](const std::string& url, const std::optional<std::string>& pin, double timeout) {
      EXPECT_EQ(timeout, 10);
      fetches.push_back(url + (pin ? " pinned" : ""));
      if (duringFetch) std::exchange(duringFetch, nullptr)();
      return core::BoxInfoResult::ok(core::BoxInfo{"x", "Room", false, std::nullopt, autoLinkOn});
    };
    s.infoQueue = info;
    browser = RoomBrowser::make(
        *queue, [this](const RoomEvent& e) { events.push_back(e); },
        [this](std::string_view t) { logs.emplace_back(t); }, s);
  }
  void on(const std::function<void()>& fn) {
    queue->async(fn);
    sched.runUntilIdle();
  }
  void results(std::vector<ServiceResult> r) {
    dnssd->setResults(kType, std::move(r));
    sched.runUntilIdle();
  }
  std::vector<RoomEvent> take() { return std::exchange(events, {}); }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  tal::base::VirtualScheduler sched;
  std::shared_ptr<tal::base::VirtualQueue> queue = sched.makeQueue("com.talvane.pontiq.commands");
  std::shared_ptr<tal::base::VirtualQueue> info = sched.makeQueue("com.talvane.pontiq.auto-link-info");
  std::shared_ptr<platform::dnssd::SimServiceDiscovery> dnssd =
      std::make_shared<platform::dnssd::SimServiceDiscovery>();
  std::shared_ptr<platform::netif::SimPathMonitors> paths = std::make_shared<platform::netif::SimPathMonitors>();
  std::set<std::string> cable;
  std::set<std::string> unresolvable;
  bool autoLinkOn = false;
  std::function<void()> duringFetch;
  std::vector<std::string> fetches;
  std::vector<RoomEvent> events;
  std::vector<std::string> logs;
  std::shared_ptr<RoomBrowser> browser;
};

Found found(const std::string& box, bool cable = false, bool autoLink = false, bool https = false) {
  return Found{box, "Room " + box, https, cable, autoLink};
}

TEST_F(RoomBrowserTest, BoxesComeAndGoInBoxIDOrder) {
  on([&] { browser->start(); });
  EXPECT_TRUE(logged("room_link.browse_started"));
  EXPECT_EQ(take(), (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::browsing}}));
  results({result("b", "en0"), result("a", "en0", 2, true)});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a", false, false, true), found("b")}));
  EXPECT_EQ(fetches, (std::vector<std::string>{"https://a.local:8443 pinned", "http://b.local:8443"}));
  EXPECT_TRUE(logged("room_link.auto_link read=off"));
  results({result("b", "en0")});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{Lost{"a"}}));
  ASSERT_TRUE(browser->room("b"));
  EXPECT_EQ(browser->room("b")->name, "Box b");
  EXPECT_FALSE(browser->room("a"));
}

TEST_F(RoomBrowserTest, UnusableResultsAreLeftOut) {
  on([&] { browser->start(); });
  take();
  auto noTXT = result("c", "en0");
  noTXT.txt.reset();
  auto badAdvert = result("d", "en0");
  badAdvert.txt->erase("codes");
  results({noTXT, badAdvert, result("e", "en0")});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("e")}));
}

TEST_F(RoomBrowserTest, AnAutoLinkAnswerAnnouncesTheBoxAgain) {
  autoLinkOn = true;
  on([&] { browser->start(); });
  results({result("a", "en0")});
  EXPECT_EQ(take(),
            (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::browsing}, found("a"), found("a", false, true)}));
  EXPECT_TRUE(logged("room_link.auto_link read=on"));
  ASSERT_TRUE(browser->room("a"));
  EXPECT_TRUE(browser->room("a")->autoLink);
  EXPECT_EQ(browser->room("a")->appearance, 1u);
  // The answer is read once per appearance.
  results({result("a", "en0"), result("a", "en1")});
  EXPECT_EQ(fetches.size(), 1u);
}

TEST_F(RoomBrowserTest, ABoxThatDoesNotResolveDoesNotAllowAutoLinking) {
  autoLinkOn = true;
  unresolvable.insert("Box a");
  on([&] { browser->start(); });
  results({result("a", "en0")});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::browsing}, found("a")}));
  EXPECT_TRUE(fetches.empty());
  EXPECT_TRUE(logged("room_link.auto_link read=off"));
}

TEST_F(RoomBrowserTest, TheCableSightingWinsAndFurtherSightingsAreSilent) {
  cable = {"usb0"};
  on([&] { browser->start(); });
  take();
  results({result("a", "en0", 2), result("a", "usb0", 7)});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a", true)}));
  EXPECT_EQ(browser->room("a")->interfaceName, "usb0");
  EXPECT_EQ(browser->room("a")->interfaceIndex, 7u);
  results({result("a", "en0", 2), result("a", "en1", 3), result("a", "usb0", 7)});
  EXPECT_TRUE(take().empty());
}

TEST_F(RoomBrowserTest, APathChangeReRunsTheChoice) {
  on([&] { browser->start(); });
  take();
  results({result("a", "en0", 2), result("a", "usb0", 7)});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a")}));
  cable = {"usb0"};  // the cable's address comes up: no new DNS-SD result
  paths->change();
  sched.runUntilIdle();
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a", true)}));
}

TEST_F(RoomBrowserTest, TwoQuickAppearancesDropTheFirstAnswer) {
  autoLinkOn = true;
  on([&] { browser->start(); });
  take();
  // While the first read runs, the box goes and comes back.
  duringFetch = [&] {
    dnssd->setResults(kType, {});
    dnssd->setResults(kType, {result("a", "en0")});
  };
  results({result("a", "en0")});
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a"), Lost{"a"}, found("a"), found("a", false, true)}));
  EXPECT_EQ(fetches.size(), 2u);
  EXPECT_EQ(browser->room("a")->appearance, 2u);
}

TEST_F(RoomBrowserTest, StopLosesEveryBoxThenSaysStoppedAndAStartFindsThemAgain) {
  on([&] { browser->start(); });
  results({result("c", "en0"), result("a", "en0"), result("b", "en0")});
  take();
  on([&] { browser->stop(); });
  EXPECT_EQ(take(),
            (std::vector<RoomEvent>{Lost{"a"}, Lost{"b"}, Lost{"c"}, BrowseStateChanged{BrowseState::stopped}}));
  EXPECT_EQ(logs.back(), "room_link.browse_stopped");
  EXPECT_EQ(dnssd->liveBrowsers(), 0u);
  EXPECT_EQ(paths->live(), 0u);
  EXPECT_FALSE(browser->room("a"));
  on([&] { browser->start(); });
  EXPECT_EQ(take(),
            (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::browsing}, found("a"), found("b"), found("c")}));
}

TEST_F(RoomBrowserTest, StartingTwiceMakesOneBrowser) {
  on([&] { browser->start(); });
  on([&] { browser->start(); });
  EXPECT_EQ(take(), (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::browsing},
                                            BrowseStateChanged{BrowseState::browsing}}));
  EXPECT_EQ(dnssd->browsersMade(), 1u);
}

TEST_F(RoomBrowserTest, StopAsTheFirstCommandSaysStopped) {
  on([&] { browser->stop(); });
  EXPECT_EQ(take(), (std::vector<RoomEvent>{BrowseStateChanged{BrowseState::stopped}}));
  EXPECT_EQ(dnssd->browsersMade(), 0u);
}

TEST_F(RoomBrowserTest, BrowserStates) {
  struct Case {
    std::string name;
    platform::dnssd::BrowserState state;
    std::string log;  // empty: none
    std::vector<RoomEvent> events;
  };
  const Case cases[] = {
      {"policy denial",
       st::Failed{{NetworkError::Kind::dns, -65570}},
       "room_link.browse_failed error=dns--65570",
       {Lost{"a"}, BrowseStateChanged{BrowseState::denied}}},
      {"failure",
       st::Failed{{NetworkError::Kind::posix, 50}},
       "room_link.browse_failed error=posix-50",
       {Lost{"a"}, BrowseStateChanged{BrowseState::failed}}},
      {"tls failure",
       st::Failed{{NetworkError::Kind::tls, -9806}},
       "room_link.browse_failed error=tls--9806",
       {Lost{"a"}, BrowseStateChanged{BrowseState::failed}}},
      {"other failure",
       st::Failed{{NetworkError::Kind::other, 1}},
       "room_link.browse_failed error=other",
       {Lost{"a"}, BrowseStateChanged{BrowseState::failed}}},
      {"waiting, denied",
       st::Waiting{{NetworkError::Kind::dns, -65570}},
       "room_link.browse_denied",
       {Lost{"a"}, BrowseStateChanged{BrowseState::denied}}},
      {"waiting for the network",
       st::Waiting{{NetworkError::Kind::dns, -26}},
       "room_link.browse_waiting error=dns--26",
       {}},
      {"cancelled", st::Cancelled{}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    events.clear();
    logs.clear();
    on([&] { browser->start(); });
    results({result("a", "en0")});
    take();
    dnssd->setState(kType, c.state);
    sched.runUntilIdle();
    EXPECT_EQ(take(), c.events);
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log)) << ::testing::PrintToString(logs);
    }
    const bool ended = !c.events.empty();
    EXPECT_EQ(dnssd->liveBrowsers(), ended ? 0u : 1u);
    // A late ready of the ended browse changes nothing.
    dnssd->setState(kType, st::Ready{});
    sched.runUntilIdle();
    EXPECT_TRUE(take().empty());
  }
}

// A registry that keeps every browser's handlers and never drops a delivery: what an old browser
// could still say after a stop and a start.
class KeepingDiscovery final : public platform::dnssd::ServiceDiscovery {
 public:
  struct Kept {
    StateHandler onState;
    ResultsHandler onResults;
  };
  std::vector<Kept> kept;
  std::unique_ptr<platform::dnssd::Browser> browse(const std::string&, const std::string&, tal::base::SerialQueue&,
                                                   StateHandler s, ResultsHandler r) override {
    kept.push_back({s, r});
    struct Nothing final : platform::dnssd::Browser {
      void cancel() override {}
    };
    return std::make_unique<Nothing>();
  }
  std::variant<std::unique_ptr<platform::dnssd::Resolve>, int32_t> resolve(uint32_t, const std::string&,
                                                                           const std::string&, const std::string&,
                                                                           tal::base::SerialQueue&,
                                                                           AnswerHandler) override {
    return -1;
  }
};

TEST_F(RoomBrowserTest, AnOldGenerationChangesNothing) {
  auto keeping = std::make_shared<KeepingDiscovery>();
  RoomBrowserServices s;
  s.dnssd = keeping;
  s.paths = paths;
  s.infoQueue = info;
  auto b = RoomBrowser::make(
      *queue, [this](const RoomEvent& e) { events.push_back(e); }, [](std::string_view) {}, s);
  on([&] { b->start(); });
  on([&] { b->stop(); });
  on([&] { b->start(); });
  ASSERT_EQ(keeping->kept.size(), 2u);
  take();
  on([&] {
    keeping->kept[0].onState(st::Ready{});
    keeping->kept[0].onResults({result("a", "en0")});
  });
  EXPECT_TRUE(take().empty());
  on([&] { keeping->kept[1].onResults({result("a", "en0")}); });
  EXPECT_EQ(take(), (std::vector<RoomEvent>{found("a")}));
}

}  // namespace
}  // namespace pontiq::app

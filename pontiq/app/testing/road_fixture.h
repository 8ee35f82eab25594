#pragma once
// The live helper in process on virtual queues and time, on the library double, with scripted
// discovery (browser, resolver, cable) and scripted box answers; what it writes is read back as
// frames. Shared by the helper's tests and the per-variant library tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/capture/sim_window_capture.h"
#include "platform/dnssd/sim_service_discovery.h"
#include "platform/net/sim_http_client.h"
#include "platform/netif/path_monitor.h"
#include "platform/video/scripted_compression.h"
#include "platform/windows/sim_window_list.h"
#include "pontiq/app/helper_app.h"
#include "pontiq/app/presenters.h"
#include "pontiq/core/frame_reader.h"
#include "pontiq/shim/testing/library_double.h"

namespace pontiq::app {

// Reaches the presenting state that only the presenter sets in the program.
struct HelperAppTestAccess {
  static void presenting(HelperApp& app) {
    app.presentState_ = core::PresentStateWire::presenting;
    app.presentingSince_ = app.env_.clock->wallNanos();
  }
  static uint64_t& presentToken(HelperApp& app) { return app.presentToken_; }
  static bool displacedTimerSet(const HelperApp& app) { return app.displacedTimer_.has_value(); }
  static void setPresenter(HelperApp& app, std::shared_ptr<ScreenPresenter> p) { app.presenter_ = std::move(p); }
};

namespace roadtest {

using core::RawFrame;

// One line per frame, for failure messages.
inline std::string show(const std::vector<RawFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += "\n  " + std::to_string(f.type) + " " + f.payload;
  return out;
}

inline RawFrame ev(std::string json) {
  return {2, std::move(json)};
}
inline RawFrame lg(std::string text) {
  return {3, std::move(text)};
}
inline std::string linkError(const std::string& code) {
  return R"({"code":")" + code + R"(","op":"link","type":"room_error"})";
}
inline std::string progress(const std::string& step) {
  return R"({"step":")" + step + R"(","type":"room_link_progress"})";
}
inline std::string closed(const std::string& reason) {
  return R"({"reason":")" + reason + R"(","type":"room_closed"})";
}
inline std::string opError(const std::string& op, const std::string& code) {
  return R"({"code":")" + code + R"(","op":")" + op + R"(","type":"room_error"})";
}

// What the double's fingerprint call answers, normalised.
inline const std::string kPrint = "0123abcd4567ef0189abcdef01234567";
inline const std::string kPin = std::string(64, 'a');
inline const std::string kInfo = R"({"box_id":"box-1","room_name":"Blue Room","roles":true})";
inline const std::string kLinked = R"({"box_id":"box-1","fingerprint":")" + kPrint +
                                   R"(","role":"owner","roles":true,"room_name":"Blue Room",)"
                                   R"("scopes":["mic","speaker"],"type":"room_linked"})";
inline const std::string kByAddress =
    R"({"cmd":"room_link","address":"127.0.0.1:8443","code":"123456","scopes":["mic","speaker"]})";
inline const std::string kAddressInfoURL = "http://127.0.0.1:8443/api/pontiq/info";

class Output {
 public:
  Output() {
    char name[] = "/tmp/pontiq-road-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~Output() { ::close(fd_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  int fd() const { return fd_; }
  std::vector<RawFrame> frames() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    core::FrameReader r(core::maxFramePayloadBytes);
    r.feed(all);
    std::vector<RawFrame> out;
    while (auto f = r.next()) out.push_back(*f);
    return out;
  }

 private:
  int fd_;
};

struct FakeResolver {
  std::optional<ServiceResolver::Target> answer = ServiceResolver::Target{"box-1.local.", 8443};
  std::function<void()> during;  // runs while the caller waits for the answer
  std::vector<double> timeouts;
  std::optional<ServiceResolver::Target> resolve(const FoundRoom&, double timeoutSeconds) {
    timeouts.push_back(timeoutSeconds);
    if (during) during();
    return answer;
  }
};

struct FakeCable {
  std::set<std::string> names{"usb0"};
};

struct FakeCableInfo {
  CableInfoFetch::Outcome outcome{core::BoxInfo{"box-1", "Blue Room", true, core::BoxPresence::cable, false}, kPrint,
                                  core::RoomErrorCode::unreachable, std::nullopt};
  std::vector<std::pair<std::string, int>> calls;
  CableInfoFetch::Outcome fetch(const std::string& interfaceName, int port) {
    calls.emplace_back(interfaceName, port);
    return outcome;
  }
};

inline const std::string kRoomType = "_talvane-room._tcp";

// Box-1's announcement, pinned, seen on the interface usb0.
inline platform::dnssd::ServiceResult boxOneAdvert() {
  return {"Blue Room",
          kRoomType + ".",
          "local.",
          2,
          "usb0",
          std::map<std::string, std::string>{
              {"pontiq", "1"}, {"codes", "1"}, {"box", "box-1"}, {"room", "Blue Room"}, {"cert", kPin}}};
}

class RoadFixture : public ::testing::Test {
 public:
  void SetUp() override {
    lib().reset();
    start(true);
  }
  void TearDown() override {
    // Closes what is still open, so no session outlives its hub.
    if (app_) app_->drainForShutdown("test-end");
    lib().reset();
  }

  // A fresh helper; `withBrowser` false is a helper before any browse command.
  void start(bool withBrowser) {
    if (app_) app_->drainForShutdown("test-end");
    app_.reset();
    out_ = std::make_unique<Output>();
    HelperEnvironment env;
    env.outputFd = out_->fd();
    env.exit = [](int) {};
    env.queue = sched.makeQueue("com.talvane.pontiq.commands");
    env.linkQueue = sched.makeQueue("com.talvane.pontiq.link");
    env.chirpQueue = sched.makeQueue("com.talvane.pontiq.chirp");
    env.clock = &sched.clock();
    env.awaitDrain = [this](std::binary_semaphore& drained, int64_t bound) {
      sched.runFor(bound);
      EXPECT_TRUE(drained.try_acquire());
    };
    env.roadServices = [this] {
      LinkRoadServices road;
      road.resolve = [this](const FoundRoom& r, double t) { return resolver->resolve(r, t); };
      road.cableInterfaces = [this] { return cable->names; };
      road.cableInfo = [this](const std::string& i, int port, const std::optional<std::string>&, double) {
        return cableInfo->fetch(i, port);
      };
      road.http = http;
      return road;
    };
    env.browserServices = [this] {
      RoomBrowserServices browsing;
      browsing.dnssd = dnssd;
      browsing.paths = paths;
      browsing.cableInterfaces = [this] { return browserCable; };
      browsing.resolve = [this](const FoundRoom& r, double t) { return resolver->resolve(r, t); };
      browsing.fetchInfo = [this](const std::string&, const std::optional<std::string>&, double) {
        return core::BoxInfoResult::ok(core::BoxInfo{"box-1", "Blue Room", true, std::nullopt, autoLinkOn});
      };
      browsing.infoQueue = sched.makeQueue("com.talvane.pontiq.auto-link-info");
      return browsing;
    };
    // The screen presenter on the scripted picker, capture and compressor, on virtual queues.
    media::PresenterServices services;
    services.capture = capture;
    services.windows = windows;
    services.compression = compression;
    services.main = mainQueue.get();
    services.queue = presentQueue;
    services.clock = [this] { return static_cast<uint64_t>(sched.now()); };
    env.makePresenter = mediaPresenterFactory(services);
    app_ = std::make_unique<HelperApp>(core::HelperOptions{}, env);
    app_->queue().sync([&] { app_->sayHello(); });
    http->answer(kAddressInfoURL, platform::net::HttpAnswer{200, {}, bytes(kInfo), false});
    http->answer("https://box-1.local:8443/api/pontiq/info", platform::net::HttpAnswer{200, {}, bytes(kInfo), false});
    if (withBrowser) {
      // Box-1 is seen (on its cable when the browser finds usb0 among the cable interfaces).
      dnssd->setResults(kRoomType, {boxOneAdvert()});
      app_->queue().sync([&] { app_->handle(R"({"cmd":"room_browse_start"})"); });
      settle();
      resolver->timeouts.clear();
    }
    mark_ = out_->frames().size();
  }

  static testing::LibraryDouble& lib() { return testing::LibraryDouble::instance(); }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  HelperApp& app() { return *app_; }

  // Frames written since the last mark (hello is never among them).
  std::vector<RawFrame> frames() const {
    auto all = out_->frames();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
  }
  // Frames since the last call (or the start), and moves the mark past them.
  std::vector<RawFrame> take() {
    auto f = frames();
    mark_ += f.size();
    return f;
  }

  // Runs every queue and every library event until nothing is left for now (time stands still).
  void settle() {
    for (int round = 0; round < 10000; ++round) {
      lib().flush();
      if (sched.runReady() > 0) continue;
      lib().flush();  // events a task just caused
      if (sched.runReady() == 0) return;
    }
    ADD_FAILURE() << "the helper never came to rest";
  }
  void command(const std::string& line) {
    app().queue().sync([&] { app().handle(line); });
    settle();
  }
  // An event of the library on the latest session.
  void libraryEmits(testing::DoubleEvent e, tlpq_session* on = nullptr) {
    lib().emit(on != nullptr ? on : lib().lastSession(), std::move(e));
    settle();
  }
  static testing::DoubleEvent connectedEvent(uint32_t scopes = TLPQ_SCOPE_MIC | TLPQ_SCOPE_SPEAKER, uint32_t role = 1) {
    testing::DoubleEvent e;
    e.kind = TLPQ_EVENT_CONNECTED;
    e.scopes = scopes;
    e.role = role;
    return e;
  }
  static testing::DoubleEvent closedEvent(std::optional<std::string> text, std::optional<std::string> detail = {}) {
    testing::DoubleEvent e;
    e.kind = TLPQ_EVENT_CLOSED;
    e.text = std::move(text);
    e.detail = std::move(detail);
    return e;
  }
  static testing::DoubleEvent roomEvent(uint32_t flags) {
    testing::DoubleEvent e;
    e.kind = TLPQ_EVENT_ROOM_STATE;
    e.rec = 1;
    e.flags = flags;
    return e;
  }

  // Links by address and makes the link live; the frames of the road are taken.
  tlpq_session* linkLive() {
    command(kByAddress);
    tlpq_session* session = remember(lib().lastSession());
    EXPECT_NE(session, nullptr);
    libraryEmits(connectedEvent(), session);
    const auto f = take();
    EXPECT_FALSE(f.empty());
    if (!f.empty()) {
      EXPECT_EQ(f.back(), lg("room_link.linked room=Blue_Room role=owner"));
    }
    lib().reset();
    return session;
  }
  // A session's number is read while it is open; it names the session in the call log later.
  tlpq_session* remember(tlpq_session* s) {
    if (s != nullptr && !ids_.contains(s)) ids_[s] = lib().sessionId(s);
    return s;
  }
  std::string sessionCall(const std::string& entry, tlpq_session* s) const {
    return entry + " #" + std::to_string(ids_.at(s));
  }

  tal::base::VirtualScheduler sched;
  std::shared_ptr<platform::net::SimHttpClient> http = std::make_shared<platform::net::SimHttpClient>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeCable> cable = std::make_shared<FakeCable>();
  std::shared_ptr<FakeCableInfo> cableInfo = std::make_shared<FakeCableInfo>();
  std::shared_ptr<platform::dnssd::SimServiceDiscovery> dnssd =
      std::make_shared<platform::dnssd::SimServiceDiscovery>();
  std::shared_ptr<platform::netif::SimPathMonitors> paths = std::make_shared<platform::netif::SimPathMonitors>();
  std::set<std::string> browserCable{"usb0"};  // what the browser takes for cable interfaces
  bool autoLinkOn = true;                      // the boxes' auto-link answer
  std::shared_ptr<platform::capture::SimWindowCapture> capture =
      std::make_shared<platform::capture::SimWindowCapture>();
  std::shared_ptr<platform::windows::SimWindowList> windows = std::make_shared<platform::windows::SimWindowList>();
  std::shared_ptr<platform::video::ScriptedCompressionBackend> compression =
      std::make_shared<platform::video::ScriptedCompressionBackend>();
  std::shared_ptr<tal::base::VirtualQueue> mainQueue = sched.makeQueue("main");
  std::shared_ptr<tal::base::VirtualQueue> presentQueue = sched.makeQueue("lab.talvane.pontiq.present");

 private:
  std::unique_ptr<Output> out_;
  std::unique_ptr<HelperApp> app_;
  size_t mark_ = 0;
  std::map<tlpq_session*, int> ids_;
};

}  // namespace roadtest
}  // namespace pontiq::app

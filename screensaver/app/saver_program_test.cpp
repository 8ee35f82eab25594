// The saver program under a private Xvfb and session bus, against a loopback web origin.
// GoogleTest before X11, in a block of its own so that sorting keeps it there: X.h defines None,
// a name GoogleTest declares.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/netif/testing/private_namespace.h"
#include "platform/notifications/dbus_distributed_notification_center.h"
#include "platform/text/tesseract_recognizer.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screensaver/core/config_file.h"

namespace tal::screensaver {
namespace {

using platform::net::testing::LoopbackHttpServer;
using platform::netif::testing::Process;
namespace fs = std::filesystem;

struct Pixel {
  int r = 0, g = 0, b = 0;
};

// The screen as X has it: a PNG for the text reader, or one pixel.
class Screen {
 public:
  explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  Pixel at(int x, int y) const {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  bool writePng(const std::string& path) const {
    const int w = DisplayWidth(display_, 0), h = DisplayHeight(display_, 0);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff;
    }
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    return ok;
  }

 private:
  Display* display_;
};

std::string readText(const std::string& png) {
  platform::text::TesseractRecognizer recognizer;
  auto image = recognizer.loadImage(png);
  if (!image) return "<no image>";
  auto lines = recognizer.recognize(*image);
  if (!lines) return "<" + lines.error().description() + ">";
  std::string all;
  for (const auto& l : *lines) all += l.text + "\n";
  return all;
}

bool eventually(const std::function<bool()>& condition, int seconds) {
  return platform::workspace::testing::eventually(condition, seconds);
}

class SaverProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    x_ = platform::workspace::testing::XvfbSession::start(false, &why).release();
    if (!x_) {
      why_ = "Xvfb: " + why;
      return;
    }
    bus_ = Process::start({"dbus-daemon", "--session", "--nofork", "--print-address"}).release();
    if (!bus_ || !bus_->waitForOutput("\n", 10)) {
      why_ = "dbus-daemon --session did not start";
      return;
    }
    busAddress_ = bus_->output().substr(0, bus_->output().find('\n'));
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete x_;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    fs::create_directories(fs::path(*ConfigFile::url(TAL_SAVER_TEST_HOME)).parent_path());
  }
  void TearDown() override {
    if (program_) stopProgram();
    std::error_code ec;
    fs::remove(*ConfigFile::url(TAL_SAVER_TEST_HOME), ec);
  }

  static void writeConfig(const std::string& doc) { std::ofstream(*ConfigFile::url(TAL_SAVER_TEST_HOME)) << doc; }
  // `ignored`: signals it starts with ignored, as a script's asynchronous command starts with SIGINT (a
  // shell ignores them, then runs the program in its place).
  void startProgram(const std::vector<std::string>& args = {}, const std::vector<std::string>& moreEnv = {},
                    const std::vector<int>& ignored = {}) {
    std::vector<std::string> argv;
    if (!ignored.empty()) {
      std::string trap = "trap ''";
      for (const int sig : ignored) trap += " " + std::to_string(sig);
      argv = {"/bin/sh", "-c", trap + "; exec \"$0\" \"$@\""};
    }
    argv.push_back(TAL_SAVER_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"DISPLAY=" + (display_.empty() ? x_->display() : display_),
                                 "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "GSETTINGS_BACKEND=memory",
                                 "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    program_ = Process::start(argv, env);
    ASSERT_TRUE(program_);
  }
  bool saw(const std::string& line, int seconds = 60) { return program_->waitForOutput(line + "\n", seconds); }
  // SIGTERM, as a daemon ends it; the exit status.
  int stopProgram() {
    ::kill(program_->pid(), SIGTERM);
    return waitForExit();
  }
  // The exit status once the program ends by itself (-1 when it does not within `seconds`).
  int waitForExit(int seconds = 30) {
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(program_->pid(), &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    program_->waitForOutput("\x01", 1);  // collects what is left of its output
    finalOutput_ = program_->output();
    program_.reset();
    return status;
  }
  std::string output() const { return program_ ? program_->output() : finalOutput_; }

  static inline platform::workspace::testing::XvfbSession* x_ = nullptr;
  static inline Process* bus_ = nullptr;
  static inline std::string busAddress_;
  static inline std::string why_;
  std::unique_ptr<Process> program_;
  std::string finalOutput_;
  std::string display_;  // the X server the program is started on, when not the suite's
};

std::string configFor(const LoopbackHttpServer& server, const std::string& fields) {
  return R"({"version":1,"baseUrl":")" + server.baseURL() + "\"" + fields + "}";
}

const std::string kHtml = "Content-Type: text/html\r\n";

TEST_F(SaverProgram, ShowsTheCanvasAndStopsOnSigterm) {
  LoopbackHttpServer server(false, [](const std::string& request) {
    if (request.starts_with("GET /api/auth/webview-handoff"))
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n")};
    return LoopbackHttpServer::Reply{
        LoopbackHttpServer::reply(200, "<html><body style='margin:0;background:#20c040'></body></html>", kHtml)};
  });
  writeConfig(configFor(server, R"(,"teamId":"t1","sessionToken":"tok-SECRET")"));
  startProgram();
  ASSERT_TRUE(saw("saver.canvas: state=shown")) << output();
  EXPECT_NE(output().find("saver.start: role=live display=1/1 config=ok rotation=medium audio=false\n"),
            std::string::npos);
  const auto handoff = server.waitForRequest("GET /api/auth/webview-handoff");
  ASSERT_TRUE(handoff) << ::testing::PrintToString(server.requests());
  EXPECT_NE(handoff->find("display%3D1%26displays%3D1"), std::string::npos) << *handoff;
  EXPECT_NE(handoff->find("\r\nAuthorization: Bearer tok-SECRET\r\n"), std::string::npos);
  EXPECT_EQ(output().find("tok-SECRET"), std::string::npos);  // never logged

  Screen screen(x_->display());
  ASSERT_TRUE(screen.open());
  EXPECT_TRUE(eventually([&] { const Pixel p = screen.at(640, 400); return p.g > 150 && p.r < 80 && p.b < 110; }, 60))
      << "the canvas page is not on screen";

  EXPECT_EQ(stopProgram(), 0);
  EXPECT_NE(output().find("saver.stop: reason=stop-animation\n"), std::string::npos) << output();
}

// The signals whose bit is set in one of the process's /proc status masks ("SigIgn", "SigCgt").
bool inStatusMask(pid_t pid, const std::string& mask, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(mask + ":"))
      return ((std::stoull(line.substr(mask.size() + 1), nullptr, 16) >> (sig - 1)) & 1) != 0;
  }
  return false;
}

// Started as an asynchronous command of a script, with SIGINT ignored, the saver keeps it ignored: it
// takes over SIGTERM alone, and SIGTERM still ends it.
TEST_F(SaverProgram, ASignalInheritedAsIgnoredStaysIgnored) {
  startProgram({}, {}, {SIGINT});
  ASSERT_TRUE(saw("saver.start: role=live display=1/1 config=missing")) << output();
  const pid_t pid = program_->pid();
  ASSERT_TRUE(eventually([&] { return inStatusMask(pid, "SigCgt", SIGTERM); }, 60)) << output();
  EXPECT_TRUE(inStatusMask(pid, "SigIgn", SIGINT));
  EXPECT_FALSE(inStatusMask(pid, "SigCgt", SIGINT));
  ::kill(pid, SIGINT);
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(stopProgram(), 0) << output();
}

TEST_F(SaverProgram, AMissingTokenShowsTheCardAndAsksForASession) {
  // Someone on the session bus listens, as the desktop application does.
  GError* error = nullptr;
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      busAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(listener) << (error ? error->message : "");
  int asked = 0;
  const unsigned sub = g_dbus_connection_signal_subscribe(
      listener, nullptr, platform::notifications::DBusDistributedNotificationCenter::kInterface,
      platform::notifications::DBusDistributedNotificationCenter::kMember,
      platform::notifications::DBusDistributedNotificationCenter::kObjectPath,
      "com.talvane.desktop.screensaver.needs-session", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        ++*static_cast<int*>(data);
      },
      &asked, nullptr);

  LoopbackHttpServer server(false, [](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(500, "down", kHtml)};
  });
  writeConfig(configFor(server, R"(,"teamId":"t1")"));
  startProgram();
  ASSERT_TRUE(saw("saver.session: state=requested reason=missing-token")) << output();
  EXPECT_NE(output().find("saver.start: role=live display=1/1 config=missing-sessionToken\n"), std::string::npos);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (asked == 0 && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  EXPECT_EQ(asked, 1);

  // The card, read back from the screen.
  ASSERT_TRUE(saw("saver.demo: state=failed outcome=failed(\"canvas-http-500\")")) << output();
  Screen screen(x_->display());
  const std::string png = (fs::temp_directory_path() / ("saver-card-" + std::to_string(::getpid()) + ".png")).string();
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        if (!screen.writePng(png)) return false;
        text = readText(png);
        return text.find("signed out") != std::string::npos;
      },
      60))
      << text;
  if (!HasFailure()) fs::remove(png);
  EXPECT_EQ(stopProgram(), 0);

  g_dbus_connection_signal_unsubscribe(listener, sub);
  g_dbus_connection_close_sync(listener, nullptr, nullptr);
  g_object_unref(listener);
}

TEST_F(SaverProgram, ShowsOneViewInsideAWindowItIsHanded) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(x_->display().c_str()), &XCloseDisplay);
  Display* d = display.get();
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 640, 400, 0, 0, 0xffffff);
  XMapWindow(d, w);
  XSync(d, False);
  Screen screen(x_->display());
  ASSERT_TRUE(eventually([&] { const Pixel p = screen.at(420, 300); return p.r == 255 && p.g == 255; }, 60));

  writeConfig(R"({"version":2,"mode":"demo","baseUrl":"http://127.0.0.1:9"})");
  startProgram({"--window-id", std::to_string(w)});
  ASSERT_TRUE(saw("saver.start: role=live display=1/1 config=demo")) << output();
  // The sky fills the window; the screen outside it stays as it was.
  EXPECT_TRUE(eventually([&] { const Pixel p = screen.at(420, 300); return p.r < 100 && p.g < 100; }, 60));
  EXPECT_EQ(stopProgram(), 0);
  EXPECT_NE(output().find("saver.stop: reason=stop-animation\n"), std::string::npos) << output();

  XDestroyWindow(d, w);
}

TEST_F(SaverProgram, KeysTypedIntoTheSaverNeverReachThePage) {
  // The page reports every key event it sees, and asks for the focus the way pages do.
  const std::string page =
      "<html><body style='margin:0;background:#20c040'><input id=i autofocus><script>"
      "function tell(e){new Image().src='/key?'+e.type+'-'+encodeURIComponent(e.key);}"
      "['keydown','keypress','keyup'].forEach(function(t){window.addEventListener(t,tell,true);});"
      "window.focus();document.getElementById('i').focus();new Image().src='/ready';"
      "</script></body></html>";
  LoopbackHttpServer server(false, [&](const std::string& request) {
    if (request.starts_with("GET /api/auth/webview-handoff"))
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n")};
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, page, kHtml)};
  });
  writeConfig(configFor(server, R"(,"teamId":"t1","sessionToken":"tok-SECRET")"));
  startProgram();
  ASSERT_TRUE(saw("saver.canvas: state=shown")) << output();
  ASSERT_TRUE(server.waitForRequest("GET /ready", 60));
  // Keys go to the window under the pointer: the saver's. Tab is how GTK moves the focus to a
  // widget that can take it.
  x_->movePointer(640, 400);
  for (const char* key : {"Tab", "a", "Tab", "Return", "space", "Tab"}) x_->pressKey(key);
  x_->typeText("hello");
  EXPECT_FALSE(server.waitForRequest("GET /key?", 5))
      << ::testing::PrintToString(server.requests());
  EXPECT_EQ(stopProgram(), 0);
}

// Waits for an X event that `match` accepts, taking the others off the queue; false after `seconds`.
bool nextEvent(Display* d, const std::function<bool(const XEvent&)>& match, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      if (match(event)) return true;
    }
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    ::poll(&connection, 1, 100);
  }
  return false;
}

std::size_t handoffs(const LoopbackHttpServer& server) {
  return server.requests("GET /api/auth/webview-handoff").size();
}

TEST_F(SaverProgram, AWindowDestroyedFromOutsideEndsAsAStop) {
  // Another client (a daemon, xkill) destroys the window at any moment: as soon as the saver has
  // made its own, once that is on screen, as the view starts, while the canvas page loads (the
  // hand-off is held unanswered), and once the canvas shows.
  enum class Moment { made, mapped, started, loading, shown };
  struct Case {
    const char* name;
    bool handed;
    Moment moment;
  };
  const Case cases[] = {
      {"its own window, made", false, Moment::made},
      {"its own window, mapped", false, Moment::mapped},
      {"its own window, view started", false, Moment::started},
      {"its own window, canvas loading", false, Moment::loading},
      {"its own window, canvas shown", false, Moment::shown},
      {"the window it was handed, plug made", true, Moment::made},
      {"the window it was handed, plug mapped", true, Moment::mapped},
      {"the window it was handed, view started", true, Moment::started},
      {"the window it was handed, canvas loading", true, Moment::loading},
      {"the window it was handed, canvas shown", true, Moment::shown},
  };
  std::atomic<bool> holdHandoff{false};
  LoopbackHttpServer server(false, [&](const std::string& request) {
    if (request.starts_with("GET /api/auth/webview-handoff")) {
      if (holdHandoff) return LoopbackHttpServer::Reply{"", true};
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n")};
    }
    return LoopbackHttpServer::Reply{
        LoopbackHttpServer::reply(200, "<html><body style='margin:0;background:#20c040'></body></html>", kHtml)};
  });
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(x_->display().c_str()), &XCloseDisplay);
  Display* d = display.get();
  ASSERT_NE(d, nullptr);
  const int screenWidth = DisplayWidth(d, DefaultScreen(d)), screenHeight = DisplayHeight(d, DefaultScreen(d));
  // A GLib critical ends the program: a widget handed to GTK after it was freed, or a tick stopped
  // on a frame clock that is gone, shows up as one, in code ASan does not watch. A handler let go
  // of twice is only a GLib warning: looked for in the output.
  const std::vector<std::string> strict{"G_DEBUG=fatal-criticals"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdHandoff = c.moment == Moment::loading;
    writeConfig(configFor(server, R"(,"teamId":"t1","sessionToken":"tok-SECRET")"));
    Window handed = 0;
    if (c.handed) {
      handed = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 640, 400, 0, 0, 0xffffff);
      XMapWindow(d, handed);
    }
    // The saver's window is made in the window it is handed, or as a top-level the size of the screen.
    const Window parent = c.handed ? handed : DefaultRootWindow(d);
    XSelectInput(d, parent, SubstructureNotifyMask);
    XSync(d, False);
    const std::size_t handoffsBefore = handoffs(server);
    if (c.handed) {
      startProgram({"--window-id", std::to_string(handed)}, strict);
    } else {
      startProgram({}, strict);
    }
    Window made = 0;
    ASSERT_TRUE(nextEvent(
        d,
        [&](const XEvent& e) {
          const XCreateWindowEvent& created = e.xcreatewindow;
          if (e.type != CreateNotify || created.parent != parent) return false;
          if (!c.handed && (created.width != screenWidth || created.height != screenHeight)) return false;
          made = created.window;
          return true;
        },
        60))
        << output();
    switch (c.moment) {
      case Moment::made:
        break;
      case Moment::mapped:
        ASSERT_TRUE(nextEvent(
            d, [&](const XEvent& e) { return e.type == MapNotify && e.xmap.window == made; }, 60))
            << output();
        break;
      case Moment::started:
        ASSERT_TRUE(saw("saver.start: role=live display=1/1 config=ok rotation=medium audio=false")) << output();
        break;
      case Moment::loading:
        ASSERT_TRUE(eventually([&] { return handoffs(server) > handoffsBefore; }, 60)) << output();
        break;
      case Moment::shown:
        ASSERT_TRUE(saw("saver.canvas: state=shown")) << output();
        break;
    }
    XSelectInput(d, parent, NoEventMask);
    XDestroyWindow(d, c.handed ? handed : made);
    XSync(d, False);
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output();
    for (const char* fault : {"CRITICAL", "assertion", "has no handler", "invalid (NULL) pointer"}) {
      EXPECT_EQ(output().find(fault), std::string::npos) << output();
    }
    if (c.moment >= Moment::started) {
      EXPECT_NE(output().find("saver.stop: reason=stop-animation\n"), std::string::npos) << output();
    }
  }
}

// The saver's X server stops answering while the sky is drawn into the window it was handed (a
// request of the main thread then waits for ever), and the host stops it: it ends within a few
// seconds all the same, as a stop, saying why. Or the server goes away: it ends, saying so.
TEST_F(SaverProgram, EndsWhenItsXServerStopsAnsweringOrGoesAndSaysWhy) {
  struct Case {
    const char* name;
    bool freeze;  // stopped and then SIGTERM; else killed
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"frozen, then stopped by its host", true, 0, "saver.host: state=stopped reason=display-not-responding"},
      {"gone", false, 1, "saver.host: state=failed reason=display-lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto x = platform::workspace::testing::XvfbSession::start(false, &why);
    if (!x) GTEST_SKIP() << "Xvfb: " << why;
    // The window a daemon would hand over, made by a client of its own: the test keeps no connection
    // to a server it kills.
    x->spawn(TAL_X11_TEST_CLIENT, {"TalHost", "--geometry", "1280x800+0+0"});
    const unsigned long w = x->waitForViewableWindowOfClass("TalHost");
    ASSERT_NE(w, 0u);
    writeConfig(R"({"version":2,"mode":"demo","baseUrl":"http://127.0.0.1:9"})");
    display_ = x->display();
    startProgram({"--window-id", std::to_string(w)});
    ASSERT_TRUE(saw("saver.start: role=live display=1/1 config=demo")) << output();
    const auto asked = std::chrono::steady_clock::now();
    if (c.freeze) {
      x->stopServer();
      ::kill(program_->pid(), SIGTERM);
    } else {
      x->killServer();
    }
    const int status = waitForExit(60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    RecordProperty(std::string("seconds_to_exit_") + (c.freeze ? "frozen" : "gone"), std::to_string(seconds));
    x->continueServer();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << output();
    EXPECT_NE(output().find(std::string(c.line) + "\n"), std::string::npos) << output();
    EXPECT_LT(seconds, 15) << output();
  }
  display_.clear();
}

// Runs a program as the unprivileged user the daemon needs (it refuses to run as root).
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

TEST_F(SaverProgram, RunsUnderTheXscreensaverDaemon) {
  if (::system("command -v xscreensaver >/dev/null && command -v xscreensaver-command >/dev/null") != 0)
    GTEST_SKIP() << "xscreensaver is not installed";
  if (::getuid() != 0 && ::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  // The daemon runs as nobody, who may not reach into the build tree (a checkout under /root or in a
  // private folder): the program, its pictures and its home folder are copied to a folder of
  // nobody's own under /tmp, removed at the end.
  char dir[] = "/tmp/saver-xscreensaver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string home = dir;
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{home};
  const fs::path built = fs::path(TAL_SAVER_PROGRAM);
  const fs::path bin = fs::path(home) / "bin";
  fs::create_directories(bin / "test-home");
  fs::copy_file(built, bin / built.filename());
  for (const auto& entry : fs::directory_iterator(built.parent_path())) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".webp" || ext == ".png"))
      fs::copy_file(entry.path(), bin / entry.path().filename());
  }
  const std::string program = (bin / built.filename()).string();
  // The daemon's settings: our program, no locking, no fading; the program's line as a desktop has it
  // (the wrapper only reports how the program ended, and keeps the leak checker of a test build quiet).
  std::ofstream(home + "/.xscreensaver")
      << "timeout:\t0:30:00\nlock:\t\tFalse\nmode:\t\tone\nselected:\t0\nsplash:\t\tFalse\n"
         "fade:\t\tFalse\nunfade:\t\tFalse\ndpmsEnabled:\tFalse\n"
         "programs:\t\"Talvane\" sh -c 'ASAN_OPTIONS=detect_leaks=0 "
      << program
      << " --window-id \"$XSCREENSAVER_WINDOW\" & c=$!; "
         "trap \"kill -TERM $c\" TERM; wait $c; wait $c; echo \"saver exited $?\" >&2' \\n\n";
  const auto config = *ConfigFile::url((bin / "test-home").string());
  fs::create_directories(fs::path(config).parent_path());
  std::ofstream(config) << R"({"version":1,"baseUrl":"http://127.0.0.1:9","teamId":"t1"})";
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::vector<std::string> env{"HOME=" + home, "DISPLAY=" + x_->display(), "ASAN_OPTIONS=detect_leaks=0",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "GSETTINGS_BACKEND=memory"};
  auto daemon = Process::start(asNobody({"xscreensaver", "-no-splash", "-verbose"}), env);
  ASSERT_TRUE(daemon);
  if (!daemon->waitForOutput("running in process", 30)) {
    GTEST_SKIP() << "the xscreensaver daemon did not start: " << daemon->output();
  }
  // The daemon takes commands once it has its window up: asked until it answers.
  auto command = [&](const char* what, const char* answer) {
    return eventually(
        [&] {
          auto c = Process::start(asNobody({"xscreensaver-command", what}), env);
          return c && c->waitForOutput(answer, 5);
        },
        30);
  };
  ASSERT_TRUE(command("-activate", "blanking"));
  ASSERT_TRUE(daemon->waitForOutput("saver.start: role=live display=1/1 config=missing-sessionToken\n", 60))
      << daemon->output();

  // The saver's card is in the daemon's window.
  Screen screen(x_->display());
  const std::string png = home + "/screen.png";
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        if (!screen.writePng(png)) return false;
        text = readText(png);
        return text.find("signed out") != std::string::npos;
      },
      60))
      << text;

  ASSERT_TRUE(command("-deactivate", "deactivating"));
  EXPECT_TRUE(daemon->waitForOutput("saver exited 0\n", 30)) << daemon->output();
  EXPECT_NE(daemon->output().find("saver.stop: reason=stop-animation\n"), std::string::npos);
  daemon.reset();
}

TEST_F(SaverProgram, RefusesAWindowIdThatIsNoWindow) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{"--window-id", "0x1fffffff"}, 1}, {{"--window-id", "zebra"}, 2}, {{"--bogus"}, 2}};
  for (const auto& c : cases) {
    startProgram(c.args);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(program_->pid(), &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << " " << status;
    program_.reset();
  }
}

}  // namespace
}  // namespace tal::screensaver

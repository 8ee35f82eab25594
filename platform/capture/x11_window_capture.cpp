#include "platform/capture/x11_window_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/waker.h"
#include "platform/capture/x11_display_grabber.h"
#include "platform/capture/x11_window_grabber.h"
#include "platform/process/proc_process_info.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {

namespace {

CaptureError machineryError(const char* what, int64_t code) {
  return CaptureError{what, kCaptureErrorDomain, code};
}

// The X server went away under a running stream.
CaptureError displayLost() {
  return machineryError("display connection lost", kErrorNoDisplay);
}

// The display's connection, or the error a stream or the picker answers with.
std::expected<::Display*, CaptureError> openDisplay(const std::string& name) {
  const auto d = x11::openDisplay(name.c_str());
  if (!d) return std::unexpected(machineryError(x11::describe(d.error()).data(), kErrorNoDisplay));
  return *d;
}

using tal::base::Waker;

// How long the picker asks again for a grab another client holds: 50 times, 20 ms apart.
constexpr int kGrabAttempts = 50;
constexpr int kGrabRetryMillis = 20;

// Waits for the X connection or the waker; false when woken (or the wait broke).
bool waitForX(::Display* d, const Waker& waker, int timeoutMillis) {
  if (XPending(d) > 0) return true;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, timeoutMillis);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || (fds[1].revents & POLLIN)) return false;
  return true;
}

bool hasWMState(::Display* d, ::Window w, Atom wmState) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(d, w, wmState, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      type != None;
  if (data) XFree(data);
  return found;
}

// The client inside a top-level window: the window itself or its first descendant with WM_STATE.
std::optional<::Window> clientOf(::Display* d, ::Window top, Atom wmState) {
  std::deque<::Window> pending{top};
  while (!pending.empty()) {
    const ::Window w = pending.front();
    pending.pop_front();
    if (hasWMState(d, w, wmState)) return w;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count; ++i) pending.push_back(children[i]);
    if (children) XFree(children);
  }
  return std::nullopt;
}

}  // namespace

// ---- picker ----

class X11WindowPicker final : public WindowPicker {
 public:
  explicit X11WindowPicker(std::string displayName) : displayName_(std::move(displayName)) {}
  ~X11WindowPicker() override { stopThread(); }

  void setDefaultConfiguration(const PickerConfiguration& configuration) override {
    std::lock_guard g(mu_);
    configuration_ = configuration;
  }
  void addObserver(const std::shared_ptr<PickerObserver>& observer) override {
    std::lock_guard g(mu_);
    observers_.push_back(observer);
  }
  void removeObserver(const PickerObserver* observer) override {
    std::lock_guard g(mu_);
    std::erase_if(observers_, [&](const auto& w) {
      const auto o = w.lock();
      return !o || o.get() == observer;
    });
  }
  void setActive(bool active) override {
    {
      std::lock_guard g(mu_);
      if (active_ == active) return;
      active_ = active;
      ++generation_;
    }
    if (!active) stopThread();
  }
  void present() override {
    PickerConfiguration configuration;
    uint64_t generation = 0;
    {
      std::lock_guard g(mu_);
      if (!active_ || picking_) return;
      picking_ = true;
      configuration = configuration_;
      generation = generation_;
    }
    if (thread_.joinable()) thread_.join();  // an earlier pick that has answered
    waker_.drain();
    thread_ = std::thread([this, configuration, generation] { run(configuration, generation); });
  }

 private:
  using Answer = PickerAnswer;

  void stopThread() {
    if (!thread_.joinable()) return;
    waker_.wake();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool current(uint64_t generation) {
    std::lock_guard g(mu_);
    return active_ && generation_ == generation;
  }

  void answer(uint64_t generation, const Answer& a) {
    std::vector<std::shared_ptr<PickerObserver>> told;
    {
      std::lock_guard g(mu_);
      picking_ = false;
      if (!active_ || generation_ != generation) return;  // withdrawn: no answer
      for (const auto& w : observers_) {
        if (auto o = w.lock()) told.push_back(std::move(o));
      }
    }
    for (const auto& o : told) tell(*o, a);
  }

  void run(const PickerConfiguration& configuration, uint64_t generation) {
    const auto opened = openDisplay(displayName_);
    if (!opened) {
      answer(generation, opened.error());
      return;
    }
    ::Display* d = *opened;
    const ::Window root = DefaultRootWindow(d);
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    const Cursor crosshair = XCreateFontCursor(d, XC_crosshair);
    // Another client may hold the pointer or keyboard for a moment: the button still down after the click
    // that asked for the picker, or the window manager busy with a window. Such a grab is asked for again
    // for up to a second; one held longer refuses the picker.
    int pointer = GrabNotViewable, keyboard = GrabNotViewable;
    for (int attempt = 0;; ++attempt) {
      pointer = XGrabPointer(d, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None,
                             crosshair, CurrentTime);
      keyboard = pointer == GrabSuccess ? XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                                        : GrabNotViewable;
      if (pointer == GrabSuccess && keyboard == GrabSuccess) break;
      if (pointer == GrabSuccess) XUngrabPointer(d, CurrentTime);
      const auto held = [](int status) { return status == AlreadyGrabbed || status == GrabFrozen; };
      if (!(held(pointer) || held(keyboard)) || attempt >= kGrabAttempts || !current(generation)) break;
      XSync(d, False);
      pollfd wake{waker_.fd(), POLLIN, 0};  // a withdrawal ends the wait
      ::poll(&wake, 1, kGrabRetryMillis);
    }
    std::optional<Answer> result;
    if (pointer != GrabSuccess || keyboard != GrabSuccess) {
      result = machineryError("pointer or keyboard grab refused", kErrorGrabRefused);
    }
    while (!result && current(generation)) {
      if (!waitForX(d, waker_, -1)) break;
      while (!result && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_Escape) {
          result = PickerCancelled{};
        } else if (e.type == ButtonPress && e.xbutton.button == Button1 && e.xbutton.subwindow != None) {
          result = pickAt(d, e.xbutton.subwindow, wmState, configuration);
        }
      }
      // The server went away under the picker: no click will come.
      if (!result && x11::connectionLost(d)) result = displayLost();
    }
    XUngrabKeyboard(d, CurrentTime);
    XUngrabPointer(d, CurrentTime);
    XFreeCursor(d, crosshair);
    x11::closeDisplay(d);
    if (result) {
      answer(generation, *result);
    } else {
      std::lock_guard g(mu_);
      picking_ = false;
    }
  }

  // The clicked window's filter, or nothing when it is excluded or not a client's.
  static std::optional<Answer> pickAt(::Display* d, ::Window top, Atom wmState, const PickerConfiguration& c) {
    x11::XErrorTrap trap(d);
    const auto client = clientOf(d, top, wmState);
    if (!client || trap.caught()) return std::nullopt;
    const auto& windows = c.excludedWindowIDs;
    if (std::find(windows.begin(), windows.end(), static_cast<int64_t>(*client)) != windows.end()) return std::nullopt;
    if (const auto cls = x11::windowClass(d, *client)) {
      const auto& bundles = c.excludedBundleIDs;
      if (std::find(bundles.begin(), bundles.end(), *cls) != bundles.end()) return std::nullopt;
    }
    XWindowAttributes a{};
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XGetWindowAttributes(d, *client, &a) ||
        !XTranslateCoordinates(d, *client, DefaultRootWindow(d), 0, 0, &x, &y, &child) || trap.caught()) {
      return std::nullopt;
    }
    const Bounds frame{static_cast<double>(x), static_cast<double>(y), static_cast<double>(a.width),
                       static_cast<double>(a.height)};
    return ContentFilter{static_cast<uint32_t>(*client), frame, 1, {describe(d, *client, frame)}};
  }

  // The picked client as the window list would name it: its process (_NET_WM_PID) as the owning
  // application, with the kernel's name for it and the window class as bundle identifier, and its title.
  static Window describe(::Display* d, ::Window client, const Bounds& frame) {
    Window w;
    w.windowID = static_cast<uint32_t>(client);
    w.frame = frame;
    w.onScreen = true;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    w.title = x11::text(d, client, XInternAtom(d, "_NET_WM_NAME", False), utf8);
    if (!w.title) w.title = x11::text(d, client, XA_WM_NAME, utf8);
    const auto pids = x11::longs(d, client, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
    if (!pids.empty() && pids[0] > 0 && pids[0] <= static_cast<unsigned long>(INT32_MAX)) {
      const auto pid = static_cast<int32_t>(pids[0]);
      w.owningApplication = RunningApplication{pid, x11::windowClass(d, client), process::ProcProcessInfo().name(pid)};
    }
    return w;
  }

  const std::string displayName_;
  std::mutex mu_;
  PickerConfiguration configuration_;
  std::vector<std::weak_ptr<PickerObserver>> observers_;
  bool active_ = false;
  bool picking_ = false;
  uint64_t generation_ = 0;
  Waker waker_;
  std::thread thread_;
};

// ---- stream ----

namespace {

int64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What every X11 stream shares: one screen output and its queue, the worker thread with its
// start and stop, configuration updates handed to the worker, and the delivery of samples.
class X11Stream : public CaptureStream {
 public:
  ~X11Stream() override { stopWorker(); }

  std::expected<void, CaptureError> addOutput(const std::shared_ptr<StreamOutput>& output, OutputType type,
                                              tal::base::SerialQueue& sampleQueue) final {
    std::lock_guard g(mu_);
    if (type != OutputType::screen) return std::unexpected(machineryError("no audio", kErrorBadConfiguration));
    if (output_) return std::unexpected(machineryError("output already added", kErrorAlreadyRunning));
    output_ = output;
    queue_ = &sampleQueue;
    return {};
  }
  std::expected<void, CaptureError> removeOutput(const StreamOutput* output, OutputType type) final {
    std::lock_guard g(mu_);
    if (type != OutputType::screen || output == nullptr || output_.get() != output) {
      return std::unexpected(machineryError("no such output", kErrorBadConfiguration));
    }
    output_.reset();
    queue_ = nullptr;
    return {};
  }
  void startCapture(std::function<void(std::optional<CaptureError>)> done) final {
    if (worker_.joinable()) {
      done(machineryError("already started", kErrorAlreadyRunning));
      return;
    }
    if (!accepts(configuration_)) {
      done(machineryError("bad configuration", kErrorBadConfiguration));
      return;
    }
    stopping_ = false;
    worker_ = std::thread([this, done = std::move(done)] {
      // Told apart from the rest of the process in per-thread CPU readings.
      pthread_setname_np(pthread_self(), "tal-capture");
      run(done);
    });
  }
  void stopCapture(std::function<void(std::optional<CaptureError>)> done) final {
    stopWorker();
    done(std::nullopt);
  }
  void updateConfiguration(const StreamConfiguration& configuration,
                           std::function<void(std::optional<CaptureError>)> done) final {
    if (!accepts(configuration)) {
      done(machineryError("bad configuration", kErrorBadConfiguration));
      return;
    }
    {
      std::lock_guard g(mu_);
      pending_ = configuration;
    }
    if (wakesForUpdates_) waker_.wake();
    done(std::nullopt);
  }

 protected:
  // `wakesForUpdates`: an update wakes the worker at once; otherwise it is taken at its next wake.
  X11Stream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
            std::weak_ptr<StreamOutput> delegate, bool wakesForUpdates)
      : displayName_(std::move(displayName)),
        filter_(std::move(filter)),
        configuration_(configuration),
        delegate_(std::move(delegate)),
        wakesForUpdates_(wakesForUpdates) {}

  virtual bool accepts(const StreamConfiguration& c) const = 0;
  // The worker: answers `done` once it started or failed, then captures until stopped or lost.
  virtual void run(const std::function<void(std::optional<CaptureError>)>& done) = 0;

  // Joins the worker; the stream classes call it first in their destructors, while run() still exists.
  void stopWorker() {
    stopping_ = true;
    waker_.wake();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  std::optional<StreamConfiguration> takePending() {
    std::lock_guard g(mu_);
    return std::exchange(pending_, std::nullopt);
  }
  std::shared_ptr<video::PixelBufferPool> makePool() const {
    return video::PixelBufferPool::make(configuration_.pixelFormat, configuration_.width, configuration_.height,
                                        static_cast<size_t>(std::max(configuration_.queueDepth, 1)));
  }
  int64_t interval() const {
    return configuration_.minimumFrameIntervalValue * 1'000'000'000LL / configuration_.minimumFrameIntervalTimescale;
  }
  // Hands a sample to the output on its queue; nothing once stopping or without an output.
  void deliver(StreamSample sample) {
    std::lock_guard g(mu_);
    if (!output_ || queue_ == nullptr || stopping_) return;
    queue_->async(
        [output = output_, sample = std::move(sample)] { output->streamDidOutput(sample, OutputType::screen); });
  }
  // Tells the output of a picture it did not get, and why.
  void reportDropped(DropCause cause) {
    std::lock_guard g(mu_);
    if (!output_ || queue_ == nullptr || stopping_) return;
    queue_->async([output = output_, cause] { output->streamDidDropFrame(OutputType::screen, cause); });
  }
  // Tells the delegate the stream ended by itself.
  void reportStopped(const CaptureError& error) {
    if (const auto delegate = delegate_.lock()) delegate->streamDidStop(error);
  }

  const std::string displayName_;
  const ContentFilter filter_;
  StreamConfiguration configuration_;  // the worker's own once it runs; updates arrive in pending_
  std::atomic<bool> stopping_{false};
  Waker waker_;

 private:
  const std::weak_ptr<StreamOutput> delegate_;
  const bool wakesForUpdates_;
  std::mutex mu_;
  std::optional<StreamConfiguration> pending_;
  std::shared_ptr<StreamOutput> output_;
  tal::base::SerialQueue* queue_ = nullptr;
  std::thread worker_;
};

// One window, as the window server keeps it off screen.
class X11CaptureStream final : public X11Stream {
 public:
  X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                   std::weak_ptr<StreamOutput> delegate)
      // The worker's wait ends the capture when woken, so an update waits for the next picture or event.
      : X11Stream(std::move(displayName), std::move(filter), configuration, std::move(delegate), false) {}
  ~X11CaptureStream() override { stopWorker(); }

 private:
  // '420v' pictures are scaled to fit (the presenter's path); the other formats are written 1:1.
  bool accepts(const StreamConfiguration& c) const override {
    return c.width >= 2 && c.height >= 2 && c.minimumFrameIntervalTimescale > 0 &&
           filter_.kind == ContentFilter::Kind::window && !c.sourceRect &&
           video::planeLayouts(c.pixelFormat, c.width, c.height).has_value();
  }

  void run(const std::function<void(std::optional<CaptureError>)>& done) override {
    const auto opened = openDisplay(displayName_);
    if (!opened) {
      done(opened.error());
      return;
    }
    ::Display* d = *opened;
    const ::Window window = filter_.windowID;
    int damageEvent = 0, damageError = 0;
    if (!x11::askExtension(d, [&] { return XDamageQueryExtension(d, &damageEvent, &damageError) != 0; })) {
      x11::closeDisplay(d);
      done(machineryError("no DAMAGE extension", kErrorNotCapturable));
      return;
    }
    CaptureError error;
    auto grabber = X11WindowGrabber::open(d, window, &error);
    if (!grabber) {
      x11::closeDisplay(d);
      done(error);
      return;
    }
    Damage damage = 0;
    {
      x11::XErrorTrap trap(d);
      XSelectInput(d, window, StructureNotifyMask);
      damage = XDamageCreate(d, window, XDamageReportNonEmpty);
      XSync(d, False);
      if (trap.caught()) {
        grabber.reset();
        x11::closeDisplay(d);
        done(machineryError("window gone", kErrorWindowGone));
        return;
      }
    }
    // The first picture's buffer, and one to spare, are made before the start is answered: made at the
    // first pictures, they would hold those back by more than an interval. More are made only if a
    // picture finds both still held.
    auto pool = makePool();
    pool->preallocate(2);
    done(std::nullopt);

    int64_t interval = this->interval();
    const auto now = [] { return monotonicNow(); };
    bool dirty = true;  // the first picture goes out at once
    bool gone = false;
    // Whether the window is viewable with its picture named. A window can be hidden for a while
    // (unmapped, minimised, its frame unmapped) and change meanwhile; only its destruction ends the stream.
    bool shown = grabber->named();
    bool rename = false;   // mapped again or resized: its picture is named anew before the next grab
    int64_t next = now();  // when the next delivery is due
    // What the window server told since the last read: changes, and the window's comings and goings.
    const auto readEvents = [&] {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == damageEvent + XDamageNotify) {
          x11::XErrorTrap trap(d);
          XDamageSubtract(d, damage, None, None);
          dirty = true;
        } else if (e.type == DestroyNotify && e.xdestroywindow.window == window) {
          gone = true;
        } else if (e.type == UnmapNotify && e.xunmap.window == window) {
          // Nothing to show until it comes back.
          shown = false;
        } else if (e.type == MapNotify && e.xmap.window == window) {
          rename = true;
          dirty = true;
        } else if (e.type == ConfigureNotify && e.xconfigure.window == window &&
                   (e.xconfigure.width != grabber->width() || e.xconfigure.height != grabber->height())) {
          rename = true;
          dirty = true;
        }
      }
    };
    // Names the picture when it is due: after a map or a resize, and at every interval while the window
    // is hidden (it may be shown again without an event of its own, when its frame is mapped).
    const auto look = [&] {
      if (gone || (shown && !rename)) return;
      rename = false;
      const bool was = shown;
      switch (grabber->refresh()) {
        case X11WindowGrabber::Look::shown:
          shown = true;
          if (!was) dirty = true;
          break;
        case X11WindowGrabber::Look::hidden:
          shown = false;
          break;
        case X11WindowGrabber::Look::gone:
          gone = true;
          break;
      }
    };
    while (!stopping_ && !gone) {
      // An update applies from the next picture.
      if (auto update = takePending()) {
        configuration_ = *update;
        interval = this->interval();
        pool = makePool();
        dirty = true;
      }
      // One delivery per frame interval: the picture when the window changed, else idle (blank while
      // it is hidden).
      const int64_t wait = next - now();
      if (wait <= 0) {
        // A picture that took longer than the interval leaves its successor due at once: what changed
        // meanwhile decides between a picture and idle, not a wait of another interval.
        readEvents();
        look();
        if (gone || x11::connectionLost(d)) break;
        // Deliveries keep to their times, however long a grab or a wake-up takes, so a take has one per
        // interval; intervals that passed while the last picture was taken are told as they went by.
        const int64_t missed = (now() - next) / interval;
        next += (missed + 1) * interval;
        for (int64_t i = 0; i < missed; ++i) {
          if (dirty && shown) {
            reportDropped(DropCause::notTaken);
          } else {
            status(shown ? FrameStatus::idle : FrameStatus::blank);
          }
        }
        if (dirty && shown) {
          // A change no buffer could take is taken at the next interval, changed again or not.
          const Grab grab = frame(*grabber, pool);
          if (grab == Grab::lost) {
            // No picture to read: hidden or gone since the last look, which the next one tells.
            shown = false;
            reportDropped(DropCause::notTaken);
          }
          dirty = grab != Grab::taken;
        } else {
          status(shown ? FrameStatus::idle : FrameStatus::blank);
        }
        continue;
      }
      const int timeout = static_cast<int>((wait + 999'999) / 1'000'000);
      if (!waitForX(d, waker_, timeout) || x11::connectionLost(d)) break;
      readEvents();
    }
    if (!gone) {
      x11::XErrorTrap trap(d);
      XDamageDestroy(d, damage);  // a destroyed window took its damage along
    }
    grabber.reset();  // sets a trap of its own: traps do not nest
    const bool lost = x11::connectionLost(d);
    x11::closeDisplay(d);
    if (!stopping_ && (gone || lost)) {
      reportStopped(lost ? displayLost() : machineryError("window gone", kErrorWindowGone));
    }
  }

  enum class Grab { taken, dropped, lost };

  // Grabs and hands over one picture.
  Grab frame(X11WindowGrabber& grabber, const std::shared_ptr<video::PixelBufferPool>& pool) {
    // Host ticks are CLOCK_MONOTONIC nanoseconds here.
    const auto grabbedAt = static_cast<uint64_t>(monotonicNow());
    auto buffer = pool->create();
    if (!buffer) {
      // Every buffer is still held downstream: the output counts the picture it did not get.
      reportDropped(DropCause::noBuffer);
      return Grab::dropped;
    }
    if (!grabber.grab()) return Grab::lost;
    if (configuration_.showsCursor) grabber.drawCursor();
    const bool converted = configuration_.pixelFormat == video::PixelFormat::k420v ? grabber.convert(*buffer)
                                                                                   : grabber.convertUnscaled(*buffer);
    if (!converted) return Grab::taken;
    StreamSample sample{true, FrameStatus::complete, std::move(buffer)};
    sample.presentationHostTicks = grabbedAt;
    sample.contentScale = 1.0;
    sample.scaleFactor = 1.0;
    deliver(std::move(sample));
    return Grab::taken;
  }

  // A delivery without a picture.
  void status(FrameStatus status) {
    StreamSample sample;
    sample.status = status;
    sample.presentationHostTicks = static_cast<uint64_t>(monotonicNow());
    deliver(std::move(sample));
  }
};

// A display, or an area of one, without the windows the filter leaves out.
class X11DisplayStream final : public X11Stream {
 public:
  X11DisplayStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                   std::weak_ptr<StreamOutput> delegate)
      : X11Stream(std::move(displayName), std::move(filter), configuration, std::move(delegate), true) {}
  ~X11DisplayStream() override { stopWorker(); }

 private:
  bool accepts(const StreamConfiguration& c) const override {
    return c.width >= 2 && c.height >= 2 && c.minimumFrameIntervalTimescale > 0 && c.minimumFrameIntervalValue > 0 &&
           video::planeLayouts(c.pixelFormat, c.width, c.height).has_value();
  }
  // The region in root pixels: the display's, or the source rectangle within it.
  Bounds region() const {
    const Bounds& d = filter_.contentRect;
    if (!configuration_.sourceRect) return d;
    const Bounds& s = *configuration_.sourceRect;
    return Bounds{d.x + s.x, d.y + s.y, s.width, s.height};
  }

  void run(const std::function<void(std::optional<CaptureError>)>& done) override {
    const auto opened = openDisplay(displayName_);
    if (!opened) {
      done(opened.error());
      return;
    }
    ::Display* d = *opened;
    int damageError = 0;
    if (!x11::askExtension(d, [&] { return XDamageQueryExtension(d, &damageEvent_, &damageError) != 0; })) {
      x11::closeDisplay(d);
      done(machineryError("no DAMAGE extension", kErrorNotCapturable));
      return;
    }
    CaptureError error;
    auto grabber = X11DisplayGrabber::open(d, filter_, region(), &error);
    if (!grabber) {
      x11::closeDisplay(d);
      done(error);
      return;
    }
    int dpmsEvent = 0, dpmsError = 0;
    const bool dpms =
        x11::askExtension(d, [&] { return DPMSQueryExtension(d, &dpmsEvent, &dpmsError) && DPMSCapable(d); });
    const ::Window root = DefaultRootWindow(d);
    damage_ = XDamageCreate(d, root, XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(d, nullptr, 0);
    XSync(d, False);
    auto pool = makePool();
    pool->preallocate(2);  // as the window stream does
    done(std::nullopt);

    dirty_ = true;  // the first grab is a complete picture
    int64_t next = monotonicNow();
    while (!stopping_) {
      const int64_t wait = next - monotonicNow();
      if (wait > 0) {
        // Events are only read in until the interval is due and then taken all at once: a server
        // busy with many windows costs a round trip an interval, not one an event.
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>((wait + 999'999) / 1'000'000)) > 0) {
          if (fds[1].revents & POLLIN) waker_.drain();
          // Xlib reads the connection only once its queue is empty: the events are set aside, one
          // reading a wake-up, so that a flood of them cannot hold the wait past the interval.
          if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            for (int n = XEventsQueued(d, QueuedAfterReading); n > 0; n = XEventsQueued(d, QueuedAlready)) {
              XNextEvent(d, &read_.emplace_back());
            }
          }
        }
        if (x11::connectionLost(d)) break;
        continue;
      }
      // Late (a slow grab or wake-up): no burst to catch up, and the intervals that went by are told as
      // the window stream tells them.
      const int64_t missed = (monotonicNow() - next) / interval();
      next += (missed + 1) * interval();
      std::optional<Looked> looked;
      if (missed > 0) {
        x11::XErrorTrap trap(d);
        readEvents(d, *grabber);
        looked = look(d, *grabber, ask(d, dpms, *grabber), &trap);
      }
      for (int64_t i = 0; i < missed; ++i) missedTick(*looked);
      if (auto update = takePending()) {
        const Bounds before = region();
        configuration_ = *update;
        if (!(region() == before)) {
          grabber.reset();
          grabber = X11DisplayGrabber::open(d, filter_, region(), &error);
          if (!grabber) break;
        }
        pool = makePool();
        dirty_ = true;
      }
      tick(d, dpms, *grabber, pool, looked);
      if (x11::connectionLost(d)) break;
    }
    if (!x11::connectionLost(d)) {
      x11::XErrorTrap trap(d);
      XFixesDestroyRegion(d, parts_);
      XDamageDestroy(d, damage_);
    }
    const bool gone = x11::connectionLost(d);
    const bool lost = (!grabber || gone) && !stopping_;
    grabber.reset();
    x11::closeDisplay(d);
    if (lost) reportStopped(gone ? displayLost() : error);
  }

  // Hands every event queued on the connection to the grabber and notes damage of the root; within
  // the caller's error trap. Reads only what is there: a busy server cannot keep it from the next grab.
  void readEvents(::Display* d, X11DisplayGrabber& grabber) {
    std::vector<XEvent> events = std::exchange(read_, {});
    for (int queued = XEventsQueued(d, QueuedAfterReading); queued > 0; --queued) XNextEvent(d, &events.emplace_back());
    grabber.prepare(events);
    for (const XEvent& e : events) {
      if (grabber.handle(e)) continue;
      if (e.type == damageEvent_ + XDamageNotify && reinterpret_cast<const XDamageNotifyEvent&>(e).damage == damage_) {
        damaged_ = true;
      }
    }
    grabber.settle();
  }

  // The questions of an interval, asked together: the root's damage since the last look (when it
  // reported any, and always while pictures are composed: the windows' changes reach the root only as
  // the server gets round to it, and a report of them was seen to go missing), and whether the display
  // sleeps. Nothing waits for the answers here.
  struct Asked {
    bool parts = false, power = false;
    xcb_xfixes_fetch_region_cookie_t region{};
    xcb_dpms_info_cookie_t info{};
  };
  struct Looked {
    bool asleep = false;
  };
  Asked ask(::Display* d, bool dpms, const X11DisplayGrabber& grabber) {
    xcb_connection_t* c = XGetXCBConnection(d);
    Asked a;
    if (std::exchange(damaged_, false) || grabber.composed()) {
      xcb_damage_subtract(c, static_cast<xcb_damage_damage_t>(damage_), XCB_NONE,
                          static_cast<xcb_xfixes_region_t>(parts_));
      a.region = xcb_xfixes_fetch_region(c, static_cast<xcb_xfixes_region_t>(parts_));
      a.parts = true;
    }
    if (dpms) {
      a.info = xcb_dpms_info(c);
      a.power = true;
    }
    return a;
  }
  // Takes the answers: the region is changed when the damage touched it. Within `trap`, the errors of
  // the requests before come with the answers, and the trap goes without another round trip.
  Looked look(::Display* d, const X11DisplayGrabber& g, const Asked& a, x11::XErrorTrap* trap = nullptr) {
    xcb_connection_t* c = XGetXCBConnection(d);
    Looked looked;
    if (a.parts) {
      if (auto* reply = xcb_xfixes_fetch_region_reply(c, a.region, nullptr)) {
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply);
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply);
        for (int i = 0; i < count; ++i) {
          const xcb_rectangle_t& r = rects[i];
          if (r.x < g.x() + g.width() && r.x + r.width > g.x() && r.y < g.y() + g.height() && r.y + r.height > g.y()) {
            dirty_ = true;
          }
        }
        std::free(reply);
      }
    }
    if (a.power) {
      if (auto* reply = xcb_dpms_info_reply(c, a.info, nullptr)) {
        looked.asleep = reply->state != 0 && reply->power_level != XCB_DPMS_DPMS_MODE_ON;
        std::free(reply);
      }
    }
    if (trap != nullptr && (a.parts || a.power)) {
      // Errors of requests made before the answers wait on the connection's queue until Xlib looks.
      XEventsQueued(d, QueuedAfterReading);
      trap->answered();
    }
    x11::reclaim(d);
    return looked;
  }

  // An interval that went by without a grab: dropped when the region had changed, else as tick() would
  // have told it.
  void missedTick(const Looked& looked) {
    StreamSample sample;
    sample.presentationHostTicks = static_cast<uint64_t>(monotonicNow());
    if (looked.asleep) {
      sample.status = FrameStatus::suspended;
    } else if (dirty_) {
      reportDropped(DropCause::notTaken);
      return;
    } else {
      sample.status = FrameStatus::idle;
    }
    deliver(std::move(sample));
  }

  // One frame interval: suspended while the display sleeps, a picture when the region changed,
  // else idle. `looked`: the answers of the missed intervals just before, when there were any.
  void tick(::Display* d, bool dpms, X11DisplayGrabber& grabber, const std::shared_ptr<video::PixelBufferPool>& pool,
            std::optional<Looked> looked) {
    const auto grabbedAt = static_cast<uint64_t>(monotonicNow());
    StreamSample sample;
    sample.presentationHostTicks = grabbedAt;
    sample.displayTimeHostTicks = grabbedAt;
    sample.contentScale = 1.0;
    sample.scaleFactor = 1.0;
    sample.contentRect = Bounds{0, 0, static_cast<double>(grabber.width()), static_cast<double>(grabber.height())};
    // The grab reads what came meanwhile itself (its trap is its own: traps do not nest).
    const auto readAll = [&] { readEvents(d, grabber); };
    bool tried = false, taken = false;
    if (!looked && grabber.composed() && busy_) {
      // The region kept changing: the picture is composed while the server answers the interval's
      // questions, in one round trip, and let go should nothing have changed after all.
      std::optional<Asked> asked;
      taken = grabber.grab([&] {
        readAll();
        if (!asked) asked = ask(d, dpms, grabber);
      });
      tried = true;
      if (!asked) {
        x11::XErrorTrap trap(d);
        asked = ask(d, dpms, grabber);
        looked = look(d, grabber, *asked, &trap);
      } else {
        looked = look(d, grabber, *asked);
      }
    } else if (!looked) {
      x11::XErrorTrap trap(d);
      readEvents(d, grabber);
      looked = look(d, grabber, ask(d, dpms, grabber), &trap);
    }
    if (looked->asleep) {
      sample.status = FrameStatus::suspended;
    } else if (!dirty_) {
      busy_ = false;
      sample.status = FrameStatus::idle;
    } else {
      busy_ = true;
      auto buffer = pool->create();
      if (!buffer) {
        // Every buffer is still held downstream: the output counts the picture it did not get, and the
        // region stays changed for the next interval.
        reportDropped(DropCause::noBuffer);
        return;
      }
      if (!tried) taken = grabber.grab(readAll);
      if (!taken) {
        reportDropped(DropCause::notTaken);
        return;
      }
      if (configuration_.showsCursor) grabber.drawCursor();
      if (!grabber.convert(*buffer)) {
        reportDropped(DropCause::notTaken);
        return;
      }
      dirty_ = false;
      sample.status = FrameStatus::complete;
      sample.image = std::move(buffer);
    }
    deliver(std::move(sample));
  }

  int damageEvent_ = 0;
  Damage damage_ = 0;  // the root's
  XserverRegion parts_ = 0;
  bool damaged_ = false;      // the root's damage reported something since the last look
  std::vector<XEvent> read_;  // read while waiting, handled at the next interval
  bool dirty_ = true;         // the region changed since the last picture
  bool busy_ = false;         // the last interval found the region changed
};

}  // namespace

// ---- facility ----

X11WindowCapture::X11WindowCapture(std::string displayName)
    : displayName_(std::move(displayName)), picker_(std::make_unique<X11WindowPicker>(displayName_)) {}

X11WindowCapture::~X11WindowCapture() = default;

bool X11WindowCapture::displayAvailable(const std::string& displayName) {
  return x11::reach(displayName.c_str()).has_value();
}

WindowPicker& X11WindowCapture::picker() {
  return *picker_;
}

std::shared_ptr<CaptureStream> X11WindowCapture::makeStream(const ContentFilter& filter,
                                                            const StreamConfiguration& configuration,
                                                            const std::shared_ptr<StreamOutput>& delegate) {
  if (filter.kind != ContentFilter::Kind::window) {
    return std::make_shared<X11DisplayStream>(displayName_, filter, configuration, delegate);
  }
  return std::make_shared<X11CaptureStream>(displayName_, filter, configuration, delegate);
}

}  // namespace platform::capture

#include "platform/keyboard/sim_keyboard.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::keyboard {

std::optional<std::string> TableLayout::character(uint16_t keyCode) const {
  const auto it = characters_.find(keyCode);
  if (it == characters_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The keys every layout here shares: Return, Tab, Space, Delete, Escape, keypad Enter.
std::map<uint16_t, std::string> controls() {
  return {{36, "\r"}, {48, "\t"}, {49, " "}, {51, "\b"}, {53, "\x1b"}, {76, "\r"}, {117, "\x7f"}};
}

}  // namespace

std::shared_ptr<const TableLayout> TableLayout::us() {
  auto m = controls();
  const std::pair<uint16_t, const char*> keys[] = {
      {0, "a"},  {11, "b"}, {8, "c"},  {2, "d"},  {14, "e"}, {3, "f"},  {5, "g"},  {4, "h"},  {34, "i"}, {38, "j"},
      {40, "k"}, {37, "l"}, {46, "m"}, {45, "n"}, {31, "o"}, {35, "p"}, {12, "q"}, {15, "r"}, {1, "s"},  {17, "t"},
      {32, "u"}, {9, "v"},  {13, "w"}, {7, "x"},  {16, "y"}, {6, "z"},  {29, "0"}, {18, "1"}, {19, "2"}, {20, "3"},
      {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"}, {27, "-"}, {24, "="}, {33, "["}, {30, "]"},
      {42, "\\"}, {41, ";"}, {39, "'"}, {43, ","}, {47, "."}, {44, "/"}, {50, "`"}, {10, "\\"},
  };
  for (const auto& [k, v] : keys) m[k] = v;
  return std::make_shared<const TableLayout>(std::move(m));
}

std::shared_ptr<const TableLayout> TableLayout::azerty() {
  auto m = controls();
  const std::pair<uint16_t, const char*> keys[] = {
      {12, "a"}, {13, "z"}, {14, "e"}, {15, "r"}, {17, "t"}, {16, "y"}, {32, "u"}, {34, "i"}, {31, "o"}, {35, "p"},
      {30, "$"}, {0, "q"},  {1, "s"},  {2, "d"},  {3, "f"},  {5, "g"},  {4, "h"},  {38, "j"}, {40, "k"}, {37, "l"},
      {41, "m"}, {39, "ù"}, {42, "*"}, {6, "w"},  {7, "x"},  {8, "c"},  {9, "v"},  {11, "b"}, {45, "n"}, {46, ","},
      {43, ";"}, {47, ":"}, {44, "!"}, {50, "²"}, {10, "<"}, {18, "&"}, {19, "é"}, {20, "\""}, {21, "'"},
      {23, "("}, {22, "-"}, {26, "è"}, {28, "_"}, {25, "ç"}, {29, "à"}, {27, ")"}, {24, "="},
      // 33, the dead circumflex, types nothing by itself
  };
  for (const auto& [k, v] : keys) m[k] = v;
  return std::make_shared<const TableLayout>(std::move(m));
}

class SimKeyboard::Tap final : public KeyTap {
 public:
  Tap(SimKeyboard& owner, KeyHandler handler) : owner_(owner), handler_(std::move(handler)) {}
  ~Tap() override {
    std::lock_guard lock(owner_.mu_);
    std::erase(owner_.taps_, this);
    owner_.cv_.notify_all();
  }

  void runFor(int64_t timeoutNs) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNs);
    std::unique_lock lock(owner_.mu_);
    while (!stopped_) {
      if (!pending_.empty()) {
        const Press p = pending_.front();
        pending_.pop_front();
        lock.unlock();
        deliver(p);
        lock.lock();
        ++handled_;
        owner_.cv_.notify_all();
        continue;
      }
      if (owner_.cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
  }

  void stop() override {
    std::lock_guard lock(owner_.mu_);
    stopped_ = true;
    owner_.cv_.notify_all();
  }

  // Under the owner's lock.
  uint64_t enqueue(const Press& p) {
    pending_.push_back(p);
    return ++queued_;
  }
  bool doneWith(uint64_t n) const { return stopped_ || handled_ >= n; }

 private:
  void deliver(const Press& p) {
    KeyDown down;
    down.keyCode = p.keyCode;
    down.command = p.command;
    down.control = p.control;
    down.option = p.option;
    down.shift = p.shift;
    down.isRepeat = p.isRepeat;
    down.unicodeString = [this, text = p.text] {
      std::lock_guard lock(owner_.mu_);
      ++owner_.textReads_;
      return text;
    };
    handler_(down);
  }

  SimKeyboard& owner_;
  KeyHandler handler_;
  std::deque<Press> pending_;
  uint64_t queued_ = 0;
  uint64_t handled_ = 0;
  bool stopped_ = false;
};

SimKeyboard::~SimKeyboard() = default;

void SimKeyboard::press(const Press& p) {
  std::unique_lock lock(mu_);
  std::vector<std::pair<Tap*, uint64_t>> waits;
  for (Tap* t : taps_) waits.emplace_back(t, t->enqueue(p));
  cv_.notify_all();
  cv_.wait(lock, [&] {
    return std::all_of(waits.begin(), waits.end(), [&](const auto& w) {
      return std::find(taps_.begin(), taps_.end(), w.first) == taps_.end() || w.first->doneWith(w.second);
    });
  });
}

void SimKeyboard::setLayout(std::shared_ptr<const KeyLayout> layout) {
  {
    std::lock_guard lock(mu_);
    layout_ = std::move(layout);
  }
  std::lock_guard lock(observerMu_);
  for (const auto& [token, fn] : observers_) fn();
}

void SimKeyboard::setTapsAvailable(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void SimKeyboard::setTapDelayNs(int64_t ns) {
  std::lock_guard lock(mu_);
  tapDelayNs_ = ns;
}

int SimKeyboard::liveTaps() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(taps_.size());
}

int SimKeyboard::observerCount() const {
  std::lock_guard lock(observerMu_);
  return static_cast<int>(observers_.size());
}

int SimKeyboard::textReads() const {
  std::lock_guard lock(mu_);
  return textReads_;
}

std::unique_ptr<KeyTap> SimKeyboard::createTap(KeyHandler handler) {
  int64_t delay = 0;
  {
    std::lock_guard lock(mu_);
    if (!available_) return nullptr;
    delay = tapDelayNs_;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
  auto tap = std::make_unique<Tap>(*this, std::move(handler));
  std::lock_guard lock(mu_);
  taps_.push_back(tap.get());
  return tap;
}

std::shared_ptr<const KeyLayout> SimKeyboard::currentLayout() {
  std::lock_guard lock(mu_);
  return layout_;
}

Keyboard::ObserverToken SimKeyboard::addLayoutObserver(std::function<void()> changed) {
  std::lock_guard lock(observerMu_);
  const ObserverToken t = nextToken_++;
  observers_.emplace(t, std::move(changed));
  return t;
}

void SimKeyboard::removeLayoutObserver(ObserverToken token) {
  std::lock_guard lock(observerMu_);
  observers_.erase(token);
}

void SimSecureInput::set(bool on) {
  std::lock_guard lock(mu_);
  on_ = on;
}

int SimSecureInput::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

bool SimSecureInput::enabled() {
  std::lock_guard lock(mu_);
  ++reads_;
  return on_;
}

InputMonitoring::Status SimInputMonitoringAccess::status() {
  ++reads_;
  calls_.emplace_back("status");
  return status_;
}

void SimInputMonitoringAccess::request() {
  ++requests_;
  calls_.emplace_back("request");
  if (answer_) status_ = *answer_;
}

}  // namespace platform::keyboard

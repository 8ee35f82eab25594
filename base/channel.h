#pragma once
// Channels between threads: any number of senders, one receiver, first in first out per sender.
// Unbounded or bounded by a capacity. A channel is disconnected once the last sender or the receiver
// is gone; the receiver still drains what was sent before the last sender went.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tal::base {

enum class TrySendError { Full, Disconnected };
enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::optional<size_t> cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::optional<size_t> capacity;  // none: unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  // Called, outside the lock, when the channel goes from empty to holding a value and when the last
  // sender goes: a receiver that waits on something else than `ready` learns of it.
  std::shared_ptr<const std::function<void()>> waker;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<size_t> capacity);

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never waits: a bounded channel at capacity refuses the value (it is dropped).
  std::expected<void, TrySendError> try_send(T value) {
    if (!state_) return std::unexpected(TrySendError::Disconnected);
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(TrySendError::Disconnected);
      if (state_->capacity && state_->items.size() >= *state_->capacity) return std::unexpected(TrySendError::Full);
      if (state_->items.empty()) wake = state_->waker;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    if (wake) (*wake)();
    return {};
  }

  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<size_t>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) wake = state_->waker;
    }
    if (last) state_->ready.notify_all();
    if (wake) (*wake)();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Empty while a sender remains; disconnected once every sender is gone and nothing is left.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for a value or for the last sender to go.
  std::expected<T, TryRecvError> recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked();
  }

  // `wake` is called when the channel goes from empty to holding a value, and when the last sender goes.
  void set_waker(std::function<void()> wake) {
    if (!state_) return;
    auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(shared);
  }

  size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<size_t>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<T, TryRecvError> take_locked() {
    if (state_->items.empty()) {
      return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> left;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<size_t> capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  return make_channel<T>(std::nullopt);
}

// A capacity of 0 refuses every value.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  return make_channel<T>(capacity);
}

}  // namespace tal::base

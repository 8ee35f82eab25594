#pragma once
// One link at a time: admits a link attempt, settles a leave that races the blocking connect and a
// session handed back for an attempt that is no longer current, and closes sessions off the queue
// that owns the helper's state. It emits the link's own `room_closed` ("left") and `room_error`
// (op link) and nothing else. Links are compared by identity (the object the pointer names).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "pontiq/core/events.h"

namespace pontiq::core {

template <typename Key, typename Session>
class LinkLifecycle {
 public:
  using KeyRef = std::shared_ptr<Key>;
  using CloseSession = std::function<void(Session, bool leave)>;
  using Emit = std::function<void(const RoomEvent&)>;

  LinkLifecycle(tal::base::SerialQueue& queue, tal::base::SerialQueue& closeQueue, CloseSession closeSession, Emit emit)
      : queue_(queue), closeQueue_(closeQueue), closeSession_(std::move(closeSession)), emit_(std::move(emit)) {}
  LinkLifecycle(const LinkLifecycle&) = delete;
  LinkLifecycle& operator=(const LinkLifecycle&) = delete;

  // The admitted link; read without the queue check, meant for callers already on the queue.
  const KeyRef& current() const { return current_; }

  bool admit(const KeyRef& key) {
    checkQueue("admit");
    if (current_ || unreported_) return false;
    current_ = key;
    abandoned_ = false;
    return true;
  }

  void abandon(const KeyRef& key) {
    checkQueue("abandon");
    if (is(key)) abandoned_ = true;
  }

  // A link that is no longer current counts as abandoned, so its road stops.
  bool isAbandoned(const KeyRef& key) const {
    checkQueue("isAbandoned");
    return is(key) ? abandoned_ : true;
  }

  void stoppedForLeave(const KeyRef& key) {
    checkQueue("stoppedForLeave");
    if (release(key)) emit_(events::Closed{RoomCloseReason::left, std::nullopt});
  }

  bool failed(const KeyRef& key, RoomErrorCode code, std::optional<int64_t> retryAfter) {
    checkQueue("failed");
    if (!release(key)) return false;
    emit_(events::Error{RoomOp::link, code, retryAfter});
    return true;
  }

  bool detach(const KeyRef& key) {
    checkQueue("detach");
    return release(key);
  }

  // True: the caller keeps the session and makes the link live. False: the lifecycle has taken
  // the session and closes it (with a goodbye when the parent left while it was connecting).
  bool connected(const KeyRef& key, Session session) {
    checkQueue("connected");
    if (!is(key)) {
      close({std::move(session)}, key, false, nullptr);
      return false;
    }
    if (!abandoned_) return true;
    current_ = nullptr;
    abandoned_ = false;
    unreported_ = key;
    close({std::move(session)}, key, true, [this, key] {
      if (unreported_ == key) unreported_ = nullptr;
      emit_(events::Closed{RoomCloseReason::left, std::nullopt});
    });
    return false;
  }

  // Closes the sessions in order on the close queue; only the first may say goodbye. `then` runs
  // on the queue afterwards, also for an empty list. Callable from any queue.
  void close(std::vector<Session> sessions, KeyRef of, bool leave, std::function<void()> then) {
    closeQueue_.async([this, sessions = std::move(sessions), of = std::move(of), leave, then = std::move(then)] {
      // `of` is held for the whole run so the link outlives the closing of its sessions.
      bool first = true;
      for (const Session& s : sessions) {
        closeSession_(s, leave && first);
        first = false;
      }
      if (then) queue_.async(then);
    });
  }

 private:
  bool is(const KeyRef& key) const { return current_ && current_ == key; }

  bool release(const KeyRef& key) {
    if (!is(key)) return false;
    current_ = nullptr;
    abandoned_ = false;
    return true;
  }

  // A call off the owning queue would race every field: a programming error, so stop here.
  void checkQueue(const char* what) const {
    if (queue_.isCurrent()) return;
    std::fprintf(stderr, "LinkLifecycle::%s called off its queue %s\n", what, queue_.label().c_str());
    std::abort();
  }

  tal::base::SerialQueue& queue_;
  tal::base::SerialQueue& closeQueue_;
  const CloseSession closeSession_;
  const Emit emit_;
  KeyRef current_;
  bool abandoned_ = false;
  KeyRef unreported_;
};

}  // namespace pontiq::core

#pragma once
// Grant renewal while a session is live: when at most a fifth of the grant's lifetime is left, a detached
// thread "talpontiq-renew" makes the signed renew request; the I/O loop takes its result without waiting,
// stores the new grant where later signed requests find it and hands it to the client session. A failure
// is retried 5 s later, for as long as the session runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/channel.h"
#include "base/clock.h"
#include "protocol/client/client_key.h"
#include "protocol/client/error.h"
#include "protocol/client/grant.h"
#include "protocol/client/http.h"
#include "protocol/client/url.h"
#include "protocol/session/error.h"

namespace talpontiq::client::session {

// The signed renew request for the current grant at a Unix time.
using RenewRequest = std::function<std::expected<Grant, Error>(const Grant& current, uint64_t now_unix)>;

// The client session's part: announce a renewed grant to the box.
class RenewTarget {
 public:
  virtual ~RenewTarget() = default;
  virtual std::expected<void, ::talpontiq::session::error::SessionError> renew(std::span<const uint8_t> grant) = 0;
};

// The link's current grant, replaced and copied whole under its lock.
class GrantCell {
 public:
  explicit GrantCell(Grant g) : grant_(std::move(g)) {}
  Grant get() const {
    std::lock_guard lock(mutex_);
    return grant_;
  }
  void set(Grant g) {
    std::lock_guard lock(mutex_);
    grant_ = std::move(g);
  }

 private:
  mutable std::mutex mutex_;
  Grant grant_;
};

// The renewal thread outlives its session, but an outside signer's context may be released once the
// session is shut down: its key signs only while the gate is open, and closing waits for a signature
// in progress.
class SignGate {
 public:
  // Nothing (a key that cannot sign) once closed.
  std::optional<Signature64> sign(const ClientKey& key, std::span<const uint8_t> message);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
};

// `key` signing through `gate`.
ClientKey gated(ClientKey key, std::shared_ptr<SignGate> gate);

// Runs `body` on a detached thread; false when no thread could be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
// A detached thread named "talpontiq-renew".
bool start_renew_thread(std::function<void()> body);

class Renewal {
 public:
  static constexpr int64_t kRetryNanos = 5'000'000'000;

  Renewal(Grant grant, RenewRequest request, std::shared_ptr<GrantCell> link, const tal::base::Clock& clock,
          Diag diag = {}, ThreadStarter start = start_renew_thread);

  // The signed renew request to the box at `base`.
  static RenewRequest over_api(Url base, std::optional<tls::CertPin> pin, ClientKey key, http::Options options = {});

  // Once per I/O loop turn, with the loop's monotonic time; nothing happens before the session is live.
  void step(int64_t now, bool live, RenewTarget& session);
  // When step next has something to do; none while a renewal runs (its thread calls the wake when done).
  std::optional<int64_t> next_at(int64_t now) const;
  // Called on the renewal thread once its result is there.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  uint64_t lifetime() const { return lifetime_; }
  std::optional<int64_t> retry_at() const { return retry_at_; }
  bool in_flight() const { return in_flight_.has_value(); }
  const Grant& grant() const { return grant_; }

 private:
  using Result = std::expected<Grant, Error>;
  // Seconds until the grant expires (0 once expired); the expiry itself before 1970.
  uint64_t remaining() const;
  void take(int64_t now, RenewTarget& session);

  Grant grant_;
  RenewRequest request_;
  std::shared_ptr<GrantCell> link_;
  const tal::base::Clock& clock_;
  Diag diag_;
  ThreadStarter start_;
  std::optional<tal::base::Receiver<Result>> in_flight_;
  std::optional<int64_t> retry_at_;
  uint64_t lifetime_ = 1;
  std::function<void()> wake_;
};

}  // namespace talpontiq::client::session

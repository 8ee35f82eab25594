#include "protocol/client/session/renewal.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "protocol/client/pairing.h"

namespace talpontiq::client::session {

bool start_renew_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "talpontiq-renew");
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<Signature64> SignGate::sign(const ClientKey& key, std::span<const uint8_t> message) {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return key.sign(message);
}

void SignGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

ClientKey gated(ClientKey key, std::shared_ptr<SignGate> gate) {
  const auto public_key = key.public_key();
  return ClientKey(ClientKey::External{
      public_key, std::make_shared<const ClientKey::Signer>(
                      [key = std::move(key), gate = std::move(gate)](std::span<const uint8_t> message) {
                        return gate->sign(key, message);
                      })});
}

Renewal::Renewal(Grant grant, RenewRequest request, std::shared_ptr<GrantCell> link, const tal::base::Clock& clock,
                 Diag diag, ThreadStarter start)
    : grant_(std::move(grant)),
      request_(std::move(request)),
      link_(std::move(link)),
      clock_(clock),
      diag_(std::move(diag)),
      start_(std::move(start)) {
  lifetime_ = std::max<uint64_t>(1, remaining());
}

RenewRequest Renewal::over_api(Url base, std::optional<tls::CertPin> pin, ClientKey key, http::Options options) {
  return [base = std::move(base), pin, key = std::move(key), options = std::move(options)](
             const Grant& current, uint64_t now) { return http::renew_grant(base, pin, current, key, now, options); };
}

uint64_t Renewal::remaining() const {
  const int64_t wall = clock_.wallNanos();
  if (wall < 0) return grant_.expires_at;
  const uint64_t now = http::unix_seconds(wall);
  return grant_.expires_at > now ? grant_.expires_at - now : 0;
}

void Renewal::step(int64_t now, bool live, RenewTarget& session) {
  if (!live) return;
  if (in_flight_) {
    take(now, session);
    return;
  }
  if (retry_at_ && now < *retry_at_) return;
  if (remaining() > lifetime_ / 5) return;

  auto [sender, receiver] = tal::base::channel<Result>();
  // The thread works on its own copies only: it may outlive this session.
  const uint64_t at = http::unix_seconds(clock_.wallNanos());
  auto body = [sender = std::move(sender), request = request_, grant = grant_, at, wake = wake_]() mutable {
    (void)sender.try_send(request(grant, at));  // nobody listens once the session has gone
    if (wake) wake();
  };
  if (!start_(std::move(body))) {
    retry_at_ = now + kRetryNanos;
    return;
  }
  in_flight_.emplace(std::move(receiver));
  take(now, session);
}

std::optional<int64_t> Renewal::next_at(int64_t now) const {
  if (in_flight_) return std::nullopt;
  if (retry_at_ && now < *retry_at_) return *retry_at_;
  const uint64_t left = remaining();
  if (left <= lifetime_ / 5) return now;
  const uint64_t seconds = std::min<uint64_t>(left - lifetime_ / 5, uint64_t{INT64_MAX / 1'000'000'000 / 2});
  return now + static_cast<int64_t>(seconds) * 1'000'000'000;
}

void Renewal::take(int64_t now, RenewTarget& session) {
  auto got = in_flight_->try_recv();
  if (!got && got.error() == tal::base::TryRecvError::Empty) return;
  in_flight_.reset();
  Result result = got ? std::move(*got) : std::unexpected(Error::http("the renewal thread died"));
  if (!result) {
    diag_.emit("pontiq.renew_failed", DiagLevel::Warn, {{"error", describe(result.error())}});
    retry_at_ = now + kRetryNanos;
    return;
  }
  grant_ = std::move(*result);
  lifetime_ = std::max<uint64_t>(1, remaining());
  link_->set(grant_);
  retry_at_.reset();
  if (auto sent = session.renew(grant_.grant); !sent) {
    // The new grant stays stored for later signed requests; the box just does not hear of it here.
    diag_.emit("pontiq.renew_unsent", DiagLevel::Warn,
               {{"error", ::talpontiq::session::error::describe(sent.error())}});
  }
}

}  // namespace talpontiq::client::session

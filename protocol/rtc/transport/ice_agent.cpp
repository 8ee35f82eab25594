#include "protocol/rtc/transport/ice_agent.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

namespace talpontiq::rtc {
namespace {

constexpr size_t kMaxLocalCandidates = 8;
constexpr size_t kMaxRemoteCandidates = 32;
constexpr size_t kMaxPairs = 64;
constexpr size_t kMaxTransactions = 64;
constexpr size_t kMaxQueued = 256;
constexpr uint32_t kHostPreference = 126;
constexpr uint32_t kPeerReflexivePreference = 110;

std::string iceString(const RandomSource& random, size_t n) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(n);
  random(bytes);
  std::string s;
  for (uint8_t b : bytes) s.push_back(kChars[b % kChars.size()]);
  return s;
}

uint32_t candidatePriority(uint32_t typePreference, size_t index) {
  const uint32_t localPreference = 65535 - static_cast<uint32_t>(index);
  return (typePreference << 24) | (localPreference << 8) | (256 - 1);
}

}  // namespace

RandomSource systemRandom() {
  return [](std::span<uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      // RAND_bytes only fails when the system has no entropy at all; never hand out zeros.
      std::abort();
    }
  };
}

std::string_view describe(IceState s) {
  switch (s) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  return "unknown";
}
std::ostream& operator<<(std::ostream& os, IceState s) {
  return os << describe(s);
}

std::string_view describe(CandidateError e) {
  switch (e) {
    case CandidateError::Unspecified:
      return "unspecified address";
    case CandidateError::Multicast:
      return "multicast address";
    case CandidateError::Broadcast:
      return "broadcast address";
    case CandidateError::LinkLocal:
      return "link-local address";
    case CandidateError::Duplicate:
      return "duplicate candidate";
    case CandidateError::TooMany:
      return "too many candidates";
  }
  return "unknown candidate error";
}
std::ostream& operator<<(std::ostream& os, CandidateError e) {
  return os << describe(e);
}

IceAgent::IceAgent(IceConfig config, RandomSource random)
    : config_(std::move(config)), random_(std::move(random)), role_(config_.lite ? IceRole::Controlled : config_.role) {
  if (config_.local.ufrag.empty()) config_.local.ufrag = iceString(random_, 8);
  if (config_.local.pwd.empty()) config_.local.pwd = iceString(random_, 24);
  std::array<uint8_t, 8> tb{};
  random_(tb);
  for (uint8_t b : tb) tieBreaker_ = (tieBreaker_ << 8) | b;
}

void IceAgent::setState(IceState s) {
  if (state_ == s) return;
  state_ = s;
  changes_.push_back(s);
}

std::optional<IceState> IceAgent::pollStateChange() {
  if (changes_.empty()) return std::nullopt;
  const IceState s = changes_.front();
  changes_.pop_front();
  return s;
}

std::optional<IceTransmit> IceAgent::pollTransmit() {
  if (out_.empty()) return std::nullopt;
  IceTransmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

uint32_t IceAgent::localPriority(size_t index) const {
  return local_[index].priority;
}

uint64_t IceAgent::pairPriority(uint32_t local, uint32_t remote) const {
  const uint64_t g = role_ == IceRole::Controlling ? local : remote;
  const uint64_t d = role_ == IceRole::Controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::optional<size_t> IceAgent::findLocal(const SocketAddress& a) const {
  for (size_t i = 0; i < local_.size(); ++i)
    if (local_[i].address == a) return i;
  return std::nullopt;
}

std::optional<size_t> IceAgent::findRemote(const SocketAddress& a) const {
  for (size_t i = 0; i < remoteCandidates_.size(); ++i)
    if (remoteCandidates_[i].address == a) return i;
  return std::nullopt;
}

std::optional<size_t> IceAgent::findPair(size_t local, size_t remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

size_t IceAgent::ensurePair(size_t local, size_t remote) {
  if (auto p = findPair(local, remote)) return *p;
  if (pairs_.size() >= kMaxPairs) return std::numeric_limits<size_t>::max();
  pairs_.push_back(Pair{local, remote, pairPriority(local_[local].priority, remoteCandidates_[remote].priority)});
  return pairs_.size() - 1;
}

void IceAgent::formPairs() {
  for (size_t l = 0; l < local_.size(); ++l)
    for (size_t r = 0; r < remoteCandidates_.size(); ++r)
      if (local_[l].address.family() == remoteCandidates_[r].address.family()) ensurePair(l, r);
  if (!config_.lite && remote_ && !pairs_.empty() && state_ == IceState::New) setState(IceState::Checking);
  if (!config_.lite && remote_ && !nextCheck_) nextCheck_ = lastNow_;
}

std::expected<IceCandidate, CandidateError> IceAgent::addLocalCandidate(const SocketAddress& a) {
  if (a.isUnspecified() || a.port() == 0) return std::unexpected(CandidateError::Unspecified);
  if (a.isMulticast()) return std::unexpected(CandidateError::Multicast);
  if (a.isBroadcast()) return std::unexpected(CandidateError::Broadcast);
  if (a.isLinkLocal()) return std::unexpected(CandidateError::LinkLocal);
  if (findLocal(a)) return std::unexpected(CandidateError::Duplicate);
  if (local_.size() >= kMaxLocalCandidates) return std::unexpected(CandidateError::TooMany);
  IceCandidate c{a, candidatePriority(kHostPreference, local_.size()), std::to_string(local_.size() + 1), false};
  local_.push_back(c);
  formPairs();
  return c;
}

void IceAgent::setRemoteCredentials(IceCredentials remote) {
  remote_ = std::move(remote);
  formPairs();
}

void IceAgent::addRemoteCandidate(const SocketAddress& a, uint32_t priority) {
  if (a.isUnspecified() || a.isMulticast() || a.isBroadcast() || a.port() == 0) return;
  if (auto r = findRemote(a)) {
    remoteCandidates_[*r].priority = priority;
    return;
  }
  if (remoteCandidates_.size() >= kMaxRemoteCandidates) return;
  remoteCandidates_.push_back(IceCandidate{a, priority, {}, false});
  formPairs();
}

void IceAgent::queue(size_t pair, std::vector<uint8_t> bytes) {
  if (out_.size() >= kMaxQueued) out_.pop_front();
  out_.push_back(IceTransmit{local_[pairs_[pair].local].address, remoteCandidates_[pairs_[pair].remote].address,
                             std::move(bytes)});
}

void IceAgent::startCheck(Instant now, size_t pair, TxKind kind) {
  if (!remote_) return;
  stun::Message req;
  req.messageClass = stun::MessageClass::Request;
  random_(req.transactionId);
  req.username = remote_->ufrag + ":" + config_.local.ufrag;
  req.priority = candidatePriority(kPeerReflexivePreference, pairs_[pair].local);
  if (role_ == IceRole::Controlling) {
    req.iceControlling = tieBreaker_;
    req.useCandidate = kind == TxKind::Nomination;
  } else {
    req.iceControlled = tieBreaker_;
  }
  auto bytes = stun::encode(req, remote_->pwd);
  if (transactions_.size() >= kMaxTransactions) {
    // The oldest check gives way; its pair counts as failed rather than waiting forever.
    const Transaction& oldest = transactions_.front();
    if (oldest.kind == TxKind::Check) pairs_[oldest.pair].state = PairState::Failed;
    if (oldest.kind == TxKind::Nomination) nominating_ = false;
    transactions_.erase(transactions_.begin());
  }
  transactions_.push_back(Transaction{req.transactionId, pair, kind, bytes, now + config_.timings.initialRto,
                                      config_.timings.initialRto, 1});
  if (kind == TxKind::Check) pairs_[pair].state = PairState::InProgress;
  queue(pair, std::move(bytes));
}

void IceAgent::sendError(size_t local, const SocketAddress& remote, const stun::Message& request, uint16_t code,
                         std::string_view reason) {
  stun::Message resp;
  resp.messageClass = stun::MessageClass::ErrorResponse;
  resp.transactionId = request.transactionId;
  resp.errorCode = stun::ErrorCode{code, std::string(reason)};
  if (out_.size() >= kMaxQueued) out_.pop_front();
  out_.push_back(IceTransmit{local_[local].address, remote, stun::encode(resp, config_.local.pwd)});
}

int64_t IceAgent::jitteredConsentInterval() {
  std::array<uint8_t, 2> r{};
  random_(r);
  const double f = 0.8 + 0.4 * ((r[0] << 8 | r[1]) / 65535.0);
  return static_cast<int64_t>(static_cast<double>(config_.timings.consentInterval) * f);
}

void IceAgent::select(Instant now, size_t pair) {
  if (selected_ && *selected_ != pair) pairs_[*selected_].nominated = false;
  selected_ = pair;
  pairs_[pair].nominated = true;
  lastConsent_ = now;
  if (!config_.lite) nextConsent_ = now + jitteredConsentInterval();
  setState(IceState::Connected);
}

bool IceAgent::active() const {
  return state_ == IceState::New || state_ == IceState::Checking || state_ == IceState::Connected;
}

void IceAgent::handleStun(Instant now, const SocketAddress& local, const SocketAddress& remote,
                          std::span<const uint8_t> bytes) {
  lastNow_ = now;
  if (!active()) return;
  const auto l = findLocal(local);
  if (!l) return;
  auto m = stun::parse(bytes);
  // ICE messages always carry FINGERPRINT; without it this is someone else's STUN.
  if (!m || !m->hasFingerprint || m->method != stun::kBindingMethod) return;
  switch (m->messageClass) {
    case stun::MessageClass::Request:
      handleRequest(now, *l, remote, bytes, *m);
      break;
    case stun::MessageClass::SuccessResponse:
    case stun::MessageClass::ErrorResponse:
      handleResponse(now, *l, remote, bytes, *m);
      break;
    case stun::MessageClass::Indication:
      break;
  }
}

void IceAgent::handleRequest(Instant now, size_t local, const SocketAddress& remote, std::span<const uint8_t> raw,
                             const stun::Message& m) {
  if (!m.username || !m.integrityOffset) return;
  const std::string prefix = config_.local.ufrag + ":";
  if (m.username->rfind(prefix, 0) != 0) return;
  if (remote_ && *m.username != prefix + remote_->ufrag) return;
  if (!stun::verifyIntegrity(raw, m, config_.local.pwd)) return;

  // Role conflict: the larger tie-breaker keeps (or takes) the controlling role.
  if (role_ == IceRole::Controlling && m.iceControlling) {
    if (tieBreaker_ >= *m.iceControlling) {
      sendError(local, remote, m, stun::kRoleConflict, "Role Conflict");
      return;
    }
    switchRole(IceRole::Controlled);
  } else if (role_ == IceRole::Controlled && m.iceControlled) {
    if (config_.lite || tieBreaker_ < *m.iceControlled) {
      sendError(local, remote, m, stun::kRoleConflict, "Role Conflict");
      return;
    }
    switchRole(IceRole::Controlling);
  }

  auto r = findRemote(remote);
  if (!r) {
    if (remoteCandidates_.size() >= kMaxRemoteCandidates) return;
    remoteCandidates_.push_back(IceCandidate{remote, m.priority.value_or(0), {}, true});
    r = remoteCandidates_.size() - 1;
  }
  const size_t p = ensurePair(local, *r);
  if (p == std::numeric_limits<size_t>::max()) return;

  stun::Message resp;
  resp.messageClass = stun::MessageClass::SuccessResponse;
  resp.transactionId = m.transactionId;
  resp.xorMappedAddress = remote;
  if (out_.size() >= kMaxQueued) out_.pop_front();
  out_.push_back(IceTransmit{local_[local].address, remote, stun::encode(resp, config_.local.pwd)});

  Pair& pair = pairs_[p];
  if (config_.lite) {
    pair.valid = true;
    pair.lastRequestIn = now;
    if (state_ == IceState::New) setState(IceState::Checking);
    if (m.useCandidate && selected_ != p) select(now, p);
    if (selected_ == p) lastConsent_ = now;
    return;
  }
  if (state_ == IceState::New) setState(IceState::Checking);
  if (pair.state != PairState::Succeeded && pair.state != PairState::InProgress &&
      std::find(triggered_.begin(), triggered_.end(), p) == triggered_.end()) {
    pair.state = PairState::Waiting;
    triggered_.push_back(p);
    if (!nextCheck_) nextCheck_ = now;
  }
  if (m.useCandidate && role_ == IceRole::Controlled) {
    if (pair.valid) {
      if (selected_ != p) select(now, p);
    } else {
      pair.nominateOnSuccess = true;
    }
  }
}

void IceAgent::handleResponse(Instant now, size_t local, const SocketAddress& remote, std::span<const uint8_t> raw,
                              const stun::Message& m) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.transactionId; });
  if (it == transactions_.end() || !remote_) return;
  if (!stun::verifyIntegrity(raw, m, remote_->pwd)) return;
  const Transaction tx = *it;
  transactions_.erase(it);
  Pair& pair = pairs_[tx.pair];
  // Responses must come back on the path the check took.
  if (pair.local != local || remoteCandidates_[pair.remote].address != remote) {
    if (tx.kind == TxKind::Check) pair.state = PairState::Failed;
    if (tx.kind == TxKind::Nomination) nominating_ = false;
    checkFailed();
    return;
  }
  if (m.messageClass == stun::MessageClass::ErrorResponse) {
    if (tx.kind == TxKind::Nomination) nominating_ = false;
    if (m.errorCode && m.errorCode->code == stun::kRoleConflict && !config_.lite) {
      switchRole(role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
      if (tx.kind != TxKind::Consent) {
        pair.state = PairState::Waiting;
        triggered_.push_back(tx.pair);
        if (!nextCheck_) nextCheck_ = now;
      }
      return;
    }
    if (tx.kind == TxKind::Check) pair.state = PairState::Failed;
    checkFailed();
    return;
  }

  pair.valid = true;
  pair.state = PairState::Succeeded;
  if (selected_ == tx.pair) lastConsent_ = now;
  switch (tx.kind) {
    case TxKind::Consent:
      break;
    case TxKind::Nomination:
      nominating_ = false;
      if (role_ == IceRole::Controlling) select(now, tx.pair);
      break;
    case TxKind::Check:
      if (role_ == IceRole::Controlling && !selected_ && !nominating_) {
        nominating_ = true;
        startCheck(now, tx.pair, TxKind::Nomination);
      } else if (role_ == IceRole::Controlled && pair.nominateOnSuccess && selected_ != tx.pair) {
        select(now, tx.pair);
      }
      break;
  }
}

void IceAgent::checkFailed() {
  if (config_.lite || state_ != IceState::Checking || selected_ || nominating_) return;
  if (!triggered_.empty() || !transactions_.empty()) return;
  const bool allFailed = !pairs_.empty() && std::all_of(pairs_.begin(), pairs_.end(),
                                                        [](const Pair& p) { return p.state == PairState::Failed; });
  if (allFailed) setState(IceState::Failed);
}

void IceAgent::setRole(IceRole role) {
  if (config_.lite || role == role_) return;
  switchRole(role);
}

void IceAgent::switchRole(IceRole role) {
  role_ = role;
  // Pair priorities depend on which side controls.
  for (auto& p : pairs_) p.priority = pairPriority(local_[p.local].priority, remoteCandidates_[p.remote].priority);
}

void IceAgent::handleTimeout(Instant now) {
  lastNow_ = now;
  if (!active()) return;
  const auto& t = config_.timings;

  for (size_t i = 0; i < transactions_.size();) {
    Transaction& tx = transactions_[i];
    if (tx.nextSend > now) {
      ++i;
      continue;
    }
    if (tx.sent >= t.maxTransmissions) {
      const Transaction done = tx;
      transactions_.erase(transactions_.begin() + static_cast<long>(i));
      if (done.kind == TxKind::Check) pairs_[done.pair].state = PairState::Failed;
      if (done.kind == TxKind::Nomination) {
        nominating_ = false;
        pairs_[done.pair].valid = false;
        pairs_[done.pair].state = PairState::Failed;
      }
      continue;
    }
    ++tx.sent;
    tx.rto = std::min(tx.rto * 2, t.maxRto);
    tx.nextSend = now + tx.rto;
    queue(tx.pair, tx.bytes);
    ++i;
  }

  if (!config_.lite && remote_ && nextCheck_ && *nextCheck_ <= now) {
    std::optional<size_t> next;
    while (!triggered_.empty() && !next) {
      const size_t p = triggered_.front();
      triggered_.pop_front();
      if (pairs_[p].state == PairState::Waiting) next = p;
    }
    if (!next) {
      for (size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      startCheck(now, *next, TxKind::Check);
      nextCheck_ = now + t.pacing;
    } else {
      nextCheck_.reset();
    }
  }
  // A nomination whose pair is valid but whose nominating check was lost is tried again.
  if (!config_.lite && role_ == IceRole::Controlling && !selected_ && !nominating_) {
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].valid) {
        nominating_ = true;
        startCheck(now, i, TxKind::Nomination);
        break;
      }
    }
  }

  if (state_ == IceState::Connected && selected_) {
    if (!config_.lite && nextConsent_ && *nextConsent_ <= now) {
      startCheck(now, *selected_, TxKind::Consent);
      nextConsent_ = now + jitteredConsentInterval();
    }
    if (now - lastConsent_ >= t.consentTimeout) {
      // Consent is lost for good: nothing more goes to or is taken from the peer.
      transactions_.clear();
      out_.clear();
      setState(IceState::Disconnected);
      return;
    }
  }
  checkFailed();
}

std::optional<Instant> IceAgent::nextTimeout() const {
  if (!active()) return std::nullopt;
  std::optional<Instant> next;
  auto take = [&next](Instant t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& tx : transactions_) take(tx.nextSend);
  if (!config_.lite && remote_ && nextCheck_) take(*nextCheck_);
  if (!config_.lite && role_ == IceRole::Controlling && !selected_ && !nominating_ &&
      std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.valid; }))
    take(lastNow_);
  if (state_ == IceState::Connected) {
    if (!config_.lite && nextConsent_) take(*nextConsent_);
    take(lastConsent_ + config_.timings.consentTimeout);
  }
  return next;
}

bool IceAgent::isValidated(const SocketAddress& local, const SocketAddress& remote) const {
  if (!active()) return false;
  for (const auto& p : pairs_)
    if (p.valid && local_[p.local].address == local && remoteCandidates_[p.remote].address == remote) return true;
  return false;
}

std::optional<IcePair> IceAgent::selectedPair() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return IcePair{local_[p.local].address, remoteCandidates_[p.remote].address};
}

void IceAgent::close() {
  transactions_.clear();
  triggered_.clear();
  out_.clear();
  setState(IceState::Closed);
}

}  // namespace talpontiq::rtc

#pragma once
// ICE for one component over host candidates: a full agent (checks, nomination, consent
// freshness) or a lite agent (answers checks, follows the peer's nomination). Sans-I/O: STUN in,
// STUN out, instants given by the caller.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rtc/transport/socket_address.h"
#include "protocol/rtc/transport/stun.h"

namespace talpontiq::rtc {

// Fills the span with unpredictable bytes; ICE credentials and transaction ids come from it.
using RandomSource = std::function<void(std::span<uint8_t>)>;
RandomSource systemRandom();

enum class IceRole : uint8_t { Controlling, Controlled };
enum class IceState : uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };
std::string_view describe(IceState s);
std::ostream& operator<<(std::ostream& os, IceState s);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

enum class CandidateError : uint8_t { Unspecified, Multicast, Broadcast, LinkLocal, Duplicate, TooMany };
std::string_view describe(CandidateError e);
std::ostream& operator<<(std::ostream& os, CandidateError e);

struct IceTimings {
  int64_t pacing = 50'000'000;       // between two new checks
  int64_t initialRto = 250'000'000;  // first retransmission of a check
  int64_t maxRto = 2'000'000'000;
  int maxTransmissions = 7;                 // of one check before its pair fails
  int64_t consentInterval = 5'000'000'000;  // mean time between consent checks (randomised ±20%)
  int64_t consentTimeout = 30'000'000'000;  // without consent for this long: disconnected
};

struct IceConfig {
  bool lite = false;
  IceRole role = IceRole::Controlling;  // a lite agent is always controlled
  IceCredentials local;                 // generated when empty
  IceTimings timings;
};

struct IceCandidate {
  SocketAddress address;
  uint32_t priority = 0;
  std::string foundation;
  bool peerReflexive = false;
};

struct IceTransmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<uint8_t> bytes;
};

struct IcePair {
  SocketAddress local;
  SocketAddress remote;
  friend bool operator==(const IcePair&, const IcePair&) = default;
};

class IceAgent {
 public:
  IceAgent(IceConfig config, RandomSource random);

  const IceCredentials& localCredentials() const { return config_.local; }
  bool lite() const { return config_.lite; }
  IceRole role() const { return role_; }
  // The role the offer and answer gave us, set before the checks start; a lite agent stays controlled.
  void setRole(IceRole role);
  IceState state() const { return state_; }
  const std::vector<IceCandidate>& localCandidates() const { return local_; }

  // Host candidates only. Unspecified, multicast, broadcast and link-local addresses are refused.
  std::expected<IceCandidate, CandidateError> addLocalCandidate(const SocketAddress& address);
  void setRemoteCredentials(IceCredentials remote);
  void addRemoteCandidate(const SocketAddress& address, uint32_t priority);

  // A datagram the demultiplexer found to be STUN, received on `local` from `remote`.
  void handleStun(Instant now, const SocketAddress& local, const SocketAddress& remote, std::span<const uint8_t> bytes);
  void handleTimeout(Instant now);
  std::optional<Instant> nextTimeout() const;

  std::optional<IceTransmit> pollTransmit();
  // Each state change once, in order.
  std::optional<IceState> pollStateChange();

  // Whether ICE has proved that `remote` answers (full) or authenticated itself (lite) on `local`.
  bool isValidated(const SocketAddress& local, const SocketAddress& remote) const;
  std::optional<IcePair> selectedPair() const;

  void close();

 private:
  enum class PairState : uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    size_t local;
    size_t remote;
    uint64_t priority;
    PairState state = PairState::Waiting;
    bool valid = false;  // full: a check succeeded; lite: an authenticated check came in
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled: USE-CANDIDATE came before our own check succeeded
    Instant lastRequestIn = 0;       // lite: last authenticated check from the peer
  };
  enum class TxKind : uint8_t { Check, Nomination, Consent };
  struct Transaction {
    stun::TransactionId id;
    size_t pair;
    TxKind kind;
    std::vector<uint8_t> bytes;
    Instant nextSend;
    int64_t rto;
    int sent;
  };

  uint32_t localPriority(size_t index) const;
  uint64_t pairPriority(uint32_t local, uint32_t remote) const;
  std::optional<size_t> findLocal(const SocketAddress& a) const;
  std::optional<size_t> findRemote(const SocketAddress& a) const;
  std::optional<size_t> findPair(size_t local, size_t remote) const;
  size_t ensurePair(size_t local, size_t remote);
  void formPairs();
  void setState(IceState s);
  void startCheck(Instant now, size_t pair, TxKind kind);
  void queue(size_t pair, std::vector<uint8_t> bytes);
  void handleRequest(Instant now, size_t local, const SocketAddress& remote, std::span<const uint8_t> raw,
                     const stun::Message& m);
  void handleResponse(Instant now, size_t local, const SocketAddress& remote, std::span<const uint8_t> raw,
                      const stun::Message& m);
  void sendError(size_t local, const SocketAddress& remote, const stun::Message& request, uint16_t code,
                 std::string_view reason);
  void select(Instant now, size_t pair);
  bool active() const;
  void switchRole(IceRole role);
  void checkFailed();
  int64_t jitteredConsentInterval();

  IceConfig config_;
  RandomSource random_;
  IceRole role_;
  uint64_t tieBreaker_ = 0;
  IceState state_ = IceState::New;
  std::optional<IceCredentials> remote_;
  std::vector<IceCandidate> local_;
  std::vector<IceCandidate> remoteCandidates_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::vector<Transaction> transactions_;
  std::optional<Instant> nextCheck_;
  std::optional<size_t> selected_;
  bool nominating_ = false;
  Instant lastConsent_ = 0;
  std::optional<Instant> nextConsent_;
  Instant lastNow_ = 0;
  std::deque<IceTransmit> out_;
  std::deque<IceState> changes_;
};

}  // namespace talpontiq::rtc

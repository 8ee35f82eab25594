#pragma once
// DNS-SD browsing and resolving as the helper needs them: a browser that hands over the whole
// current result set and its readiness, waiting and failure; a one-shot resolve whose first answer
// carries an error code, the host target and the port. Every callback runs on the queue the caller
// names, and none runs once the caller has cancelled on that queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/executor.h"

namespace platform::dnssd {

// The DNS-SD error the system refuses local-network access with.
inline constexpr int32_t kPolicyDenied = -65570;

struct NetworkError {
  enum class Kind { posix, dns, tls, other };
  Kind kind = Kind::other;
  int32_t code = 0;
  bool operator==(const NetworkError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const NetworkError& e);

struct ServiceResult {
  std::string name;
  std::string type;
  std::string domain;
  uint32_t interfaceIndex = 0;  // 0 when the result names no interface
  std::optional<std::string> interfaceName;
  // The TXT record's key-value pairs; absent when the result carries no TXT record.
  std::optional<std::map<std::string, std::string>> txt;
  bool operator==(const ServiceResult&) const = default;
};
// A total order key for results, the same for the same set.
std::string endpointText(const ServiceResult& r);

namespace state {
struct Setup {
  bool operator==(const Setup&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Waiting {
  NetworkError error;
  bool operator==(const Waiting&) const = default;
};
struct Failed {
  NetworkError error;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
}  // namespace state
using BrowserState = std::variant<state::Setup, state::Ready, state::Waiting, state::Failed, state::Cancelled>;

class Browser {
 public:
  virtual ~Browser() = default;
  // On the handlers' queue: no handler runs after this returns. Idempotent.
  virtual void cancel() = 0;
};

struct ResolveAnswer {
  int32_t error = 0;                // 0, or a DNS-SD error number
  std::optional<std::string> host;  // the host target as the system gives it
  uint16_t portNetworkOrder = 0;    // as the system API hands it over
  bool operator==(const ResolveAnswer&) const = default;
};

class Resolve {
 public:
  virtual ~Resolve() = default;
  // On the handler's queue: no answer is delivered after this returns. Idempotent.
  virtual void cancel() = 0;
};

class ServiceDiscovery {
 public:
  using StateHandler = std::function<void(const BrowserState&)>;
  using ResultsHandler = std::function<void(const std::vector<ServiceResult>&)>;
  using AnswerHandler = std::function<void(const ResolveAnswer&)>;

  virtual ~ServiceDiscovery() = default;
  // Starts browsing at once; handlers run on `queue`. Never fails: trouble arrives as a state.
  virtual std::unique_ptr<Browser> browse(const std::string& type, const std::string& domain,
                                          tal::base::SerialQueue& queue, StateHandler onState,
                                          ResultsHandler onResults) = 0;
  // Starts a one-shot resolve; answers (possibly several) run on `queue` until it is cancelled.
  // Nothing, with the error number, when it cannot start.
  virtual std::variant<std::unique_ptr<Resolve>, int32_t> resolve(uint32_t interfaceIndex, const std::string& name,
                                                                  const std::string& type, const std::string& domain,
                                                                  tal::base::SerialQueue& queue,
                                                                  AnswerHandler onAnswer) = 0;
};

}  // namespace platform::dnssd

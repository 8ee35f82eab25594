#pragma once
// A scripted DNS-SD registry for tests: results and browser states are pushed to every live browser
// of a type, and each service instance answers resolves from its script (answers in order, an error,
// several answers, or silence). Deliveries go through the caller's queue like the real backend's.

#include <mutex>

#include "platform/dnssd/service_discovery.h"

namespace platform::dnssd {

class SimServiceDiscovery final : public ServiceDiscovery {
 public:
  SimServiceDiscovery();
  ~SimServiceDiscovery() override;

  struct ResolveScript {
    int32_t startError = 0;              // nonzero: the resolve cannot start
    std::vector<ResolveAnswer> answers;  // delivered in order once started; empty: silence
  };

  // A new browser first reports `Ready` (unless told not to) and then the current results.
  void setReadyOnStart(bool ready);
  void setResults(const std::string& type, std::vector<ServiceResult> results);
  void setState(const std::string& type, const BrowserState& state);
  void scriptResolve(const std::string& name, ResolveScript script);

  size_t liveBrowsers() const;
  size_t browsersMade() const;
  size_t liveResolves() const;
  size_t resolvesMade() const;

  std::unique_ptr<Browser> browse(const std::string& type, const std::string& domain, tal::base::SerialQueue& queue,
                                  StateHandler onState, ResultsHandler onResults) override;
  std::variant<std::unique_ptr<Resolve>, int32_t> resolve(uint32_t interfaceIndex, const std::string& name,
                                                          const std::string& type, const std::string& domain,
                                                          tal::base::SerialQueue& queue,
                                                          AnswerHandler onAnswer) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::dnssd

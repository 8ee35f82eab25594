#include "platform/dnssd/sim_service_discovery.h"

#include <atomic>

namespace platform::dnssd {

struct SimServiceDiscovery::Shared {
  struct Live {
    std::string type;
    tal::base::SerialQueue* queue;
    std::shared_ptr<std::atomic<bool>> alive;
    StateHandler onState;
    ResultsHandler onResults;
  };
  mutable std::mutex mu;
  bool readyOnStart = true;
  std::map<std::string, std::vector<ServiceResult>> results;
  std::map<std::string, ResolveScript> scripts;
  std::map<uint64_t, Live> browsers;
  uint64_t nextBrowser = 0;
  size_t browsersMade = 0;
  size_t liveResolves = 0;
  size_t resolvesMade = 0;

  // Posts fn to the queue, where it runs only while the browser or resolve is alive.
  static void post(tal::base::SerialQueue& q, const std::shared_ptr<std::atomic<bool>>& alive,
                   std::function<void()> fn) {
    q.async([alive, fn = std::move(fn)] {
      if (alive->load()) fn();
    });
  }
};

namespace {

class SimBrowser final : public Browser {
 public:
  SimBrowser(std::shared_ptr<SimServiceDiscovery::Shared> s, uint64_t id, std::shared_ptr<std::atomic<bool>> alive)
      : shared_(std::move(s)), id_(id), alive_(std::move(alive)) {}
  ~SimBrowser() override { cancel(); }
  void cancel() override {
    if (!alive_->exchange(false)) return;
    std::lock_guard lock(shared_->mu);
    shared_->browsers.erase(id_);
  }

 private:
  std::shared_ptr<SimServiceDiscovery::Shared> shared_;
  uint64_t id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

class SimResolve final : public Resolve {
 public:
  SimResolve(std::shared_ptr<SimServiceDiscovery::Shared> s, std::shared_ptr<std::atomic<bool>> alive)
      : shared_(std::move(s)), alive_(std::move(alive)) {}
  ~SimResolve() override { cancel(); }
  void cancel() override {
    if (!alive_->exchange(false)) return;
    std::lock_guard lock(shared_->mu);
    --shared_->liveResolves;
  }

 private:
  std::shared_ptr<SimServiceDiscovery::Shared> shared_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

SimServiceDiscovery::SimServiceDiscovery() : shared_(std::make_shared<Shared>()) {}
SimServiceDiscovery::~SimServiceDiscovery() = default;

void SimServiceDiscovery::setReadyOnStart(bool ready) {
  std::lock_guard lock(shared_->mu);
  shared_->readyOnStart = ready;
}

void SimServiceDiscovery::setResults(const std::string& type, std::vector<ServiceResult> results) {
  std::lock_guard lock(shared_->mu);
  shared_->results[type] = results;
  for (auto& [id, b] : shared_->browsers) {
    if (b.type != type) continue;
    Shared::post(*b.queue, b.alive, [h = b.onResults, results] { h(results); });
  }
}

void SimServiceDiscovery::setState(const std::string& type, const BrowserState& st) {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, b] : shared_->browsers) {
    if (b.type != type) continue;
    Shared::post(*b.queue, b.alive, [h = b.onState, st] { h(st); });
  }
}

void SimServiceDiscovery::scriptResolve(const std::string& name, ResolveScript script) {
  std::lock_guard lock(shared_->mu);
  shared_->scripts[name] = std::move(script);
}

size_t SimServiceDiscovery::liveBrowsers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->browsers.size();
}
size_t SimServiceDiscovery::browsersMade() const {
  std::lock_guard lock(shared_->mu);
  return shared_->browsersMade;
}
size_t SimServiceDiscovery::liveResolves() const {
  std::lock_guard lock(shared_->mu);
  return shared_->liveResolves;
}
size_t SimServiceDiscovery::resolvesMade() const {
  std::lock_guard lock(shared_->mu);
  return shared_->resolvesMade;
}

std::unique_ptr<Browser> SimServiceDiscovery::browse(const std::string& type, const std::string&,
                                                     tal::base::SerialQueue& queue, StateHandler onState,
                                                     ResultsHandler onResults) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::lock_guard lock(shared_->mu);
  const uint64_t id = ++shared_->nextBrowser;
  ++shared_->browsersMade;
  shared_->browsers[id] = Shared::Live{type, &queue, alive, onState, onResults};
  if (shared_->readyOnStart) Shared::post(queue, alive, [onState] { onState(state::Ready{}); });
  if (const auto it = shared_->results.find(type); it != shared_->results.end()) {
    Shared::post(queue, alive, [onResults, r = it->second] { onResults(r); });
  }
  return std::make_unique<SimBrowser>(shared_, id, alive);
}

std::variant<std::unique_ptr<Resolve>, int32_t> SimServiceDiscovery::resolve(uint32_t, const std::string& name,
                                                                             const std::string&, const std::string&,
                                                                             tal::base::SerialQueue& queue,
                                                                             AnswerHandler onAnswer) {
  std::lock_guard lock(shared_->mu);
  ResolveScript script;
  if (const auto it = shared_->scripts.find(name); it != shared_->scripts.end()) script = it->second;
  if (script.startError != 0) return script.startError;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  ++shared_->liveResolves;
  ++shared_->resolvesMade;
  for (const auto& a : script.answers) Shared::post(queue, alive, [onAnswer, a] { onAnswer(a); });
  return std::make_unique<SimResolve>(shared_, alive);
}

}  // namespace platform::dnssd

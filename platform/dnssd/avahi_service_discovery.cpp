#include "platform/dnssd/avahi_service_discovery.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <atomic>
#include <tuple>

namespace platform::dnssd {
namespace {

NetworkError dnsError(int avahiError) {
  return NetworkError{NetworkError::Kind::dns, avahiError};
}

std::optional<std::string> interfaceName(AvahiIfIndex index) {
  if (index <= 0) return std::nullopt;
  char buf[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::map<std::string, std::string> txtPairs(AvahiStringList* list) {
  std::map<std::string, std::string> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    // The first pair of a key wins, as DNS-SD readers of TXT records do.
    out.emplace(key, value != nullptr ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

// Callbacks run on the poll's thread; what they hand over runs on the caller's queue, and only
// while the owner has not cancelled there.
void post(tal::base::SerialQueue& q, const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> fn) {
  q.async([alive, fn = std::move(fn)] {
    if (alive->load()) fn();
  });
}

// A client on a threaded poll of its own. Closing stops the poll's thread first, so no callback runs
// afterwards; freeing the client frees every browser and resolver made with it.
struct PolledClient {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;

  // 0, or Avahi's error.
  int open(AvahiClientFlags flags, AvahiClientCallback callback, void* userdata) {
    poll = avahi_threaded_poll_new();
    if (poll == nullptr) return AVAHI_ERR_NO_MEMORY;
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), flags, callback, userdata, &error);
    if (client == nullptr) return error != 0 ? error : AVAHI_ERR_FAILURE;
    return 0;
  }
  int run() { return avahi_threaded_poll_start(poll) < 0 ? AVAHI_ERR_FAILURE : 0; }
  void close() {
    if (poll == nullptr) return;
    avahi_threaded_poll_stop(poll);
    if (client != nullptr) avahi_client_free(client);
    client = nullptr;
    avahi_threaded_poll_free(poll);
    poll = nullptr;
  }
};

class AvahiBrowser final : public Browser {
 public:
  AvahiBrowser(std::string type, std::string domain, tal::base::SerialQueue& queue,
               ServiceDiscovery::StateHandler onState, ServiceDiscovery::ResultsHandler onResults)
      : type_(std::move(type)),
        domain_(std::move(domain)),
        queue_(queue),
        onState_(std::move(onState)),
        onResults_(std::move(onResults)) {}

  void start() {
    // Without a daemon the client waits for one instead of failing.
    int error = avahi_.open(AVAHI_CLIENT_NO_FAIL, &AvahiBrowser::clientEvent, this);
    if (error == 0) error = avahi_.run();
    if (error != 0) postState(state::Failed{dnsError(error)});
  }

  ~AvahiBrowser() override { cancel(); }

  void cancel() override {
    alive_->store(false);
    avahi_.close();
    entries_.clear();
    browser_ = nullptr;
  }

 private:
  // One browse answer: the same service seen over IPv4 and IPv6 gives two, merged per interface.
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
  struct Entry {
    AvahiBrowser* self = nullptr;
    Key key;
    AvahiServiceResolver* resolver = nullptr;
    std::optional<std::map<std::string, std::string>> txt;
  };

  void postState(BrowserState s) {
    post(queue_, alive_, [h = onState_, s = std::move(s)] { h(s); });
  }

  void postResults() {
    std::vector<ServiceResult> out;
    std::map<std::tuple<AvahiIfIndex, std::string, std::string, std::string>, size_t> seen;
    for (const auto& [key, e] : entries_) {
      if (!e->txt) continue;
      const auto& [index, protocol, name, type, domain] = key;
      const auto merged = std::make_tuple(index, name, type, domain);
      if (seen.contains(merged)) continue;
      seen[merged] = out.size();
      out.push_back(ServiceResult{name, type, domain, index > 0 ? static_cast<uint32_t>(index) : 0u,
                                  interfaceName(index), e->txt});
    }
    post(queue_, alive_, [h = onResults_, out = std::move(out)] { h(out); });
  }

  void dropBrowse() {
    entries_.clear();  // the client frees the resolvers with the browser's objects, or below
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    readyReported_ = false;
  }

  static void clientEvent(AvahiClient* c, AvahiClientState s, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (s) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->browser_ == nullptr) {
          self->browser_ = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, self->type_.c_str(),
                                                     self->domain_.c_str(), static_cast<AvahiLookupFlags>(0),
                                                     &AvahiBrowser::browseEvent, self);
          if (self->browser_ == nullptr) self->postState(state::Failed{dnsError(avahi_client_errno(c))});
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The daemon is away: what was seen stays reported until it comes back or the browse ends.
        for (auto& [key, e] : self->entries_) {
          if (e->resolver != nullptr) avahi_service_resolver_free(e->resolver);
          e->resolver = nullptr;
        }
        self->dropBrowse();
        self->postState(state::Waiting{dnsError(AVAHI_ERR_NO_DAEMON)});
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: start over with a client that waits for it (its first state says so).
          self->entries_.clear();
          self->browser_ = nullptr;
          self->readyReported_ = false;
          avahi_client_free(c);
          int error = 0;
          self->avahi_.client = avahi_client_new(avahi_threaded_poll_get(self->avahi_.poll), AVAHI_CLIENT_NO_FAIL,
                                                 &AvahiBrowser::clientEvent, self, &error);
          if (self->avahi_.client == nullptr) self->postState(state::Failed{dnsError(error)});
          break;
        }
        self->postState(state::Failed{dnsError(avahi_client_errno(c))});
        break;
      default:
        break;
    }
  }

  static void browseEvent(AvahiServiceBrowser*, AvahiIfIndex index, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        Key key{index, protocol, name, type, domain};
        if (self->entries_.contains(key)) break;
        auto e = std::make_unique<Entry>();
        e->self = self;
        e->key = key;
        e->resolver =
            avahi_service_resolver_new(self->client(), index, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), &AvahiBrowser::resolveEvent, e.get());
        self->entries_.emplace(std::move(key), std::move(e));
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const auto it = self->entries_.find(Key{index, protocol, name, type, domain});
        if (it == self->entries_.end()) break;
        if (it->second->resolver != nullptr) avahi_service_resolver_free(it->second->resolver);
        const bool wasVisible = it->second->txt.has_value();
        self->entries_.erase(it);
        if (wasVisible) self->postResults();
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        if (!self->readyReported_) {
          self->readyReported_ = true;
          self->postState(state::Ready{});
        }
        break;
      case AVAHI_BROWSER_FAILURE:
        self->postState(state::Failed{dnsError(avahi_client_errno(self->client()))});
        break;
    }
  }

  static void resolveEvent(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                           const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* userdata) {
    auto* e = static_cast<Entry*>(userdata);
    // A failed resolve leaves the service without a TXT record, so it is not a usable result; the
    // resolver stays and reports again when the service changes.
    if (event != AVAHI_RESOLVER_FOUND) return;
    auto pairs = txtPairs(txt);
    if (e->txt == pairs) return;
    e->txt = std::move(pairs);
    e->self->postResults();
  }

  AvahiClient* client() const {
    return avahi_.client != nullptr ? avahi_.client : avahi_service_browser_get_client(browser_);
  }

  const std::string type_;
  const std::string domain_;
  tal::base::SerialQueue& queue_;
  const ServiceDiscovery::StateHandler onState_;
  const ServiceDiscovery::ResultsHandler onResults_;
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  PolledClient avahi_;
  // Touched only on the poll's thread, or after it stopped.
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, std::unique_ptr<Entry>> entries_;
  bool readyReported_ = false;
};

// Resolves over IPv4 and IPv6 at once and answers with the IPv4 address when there is one: an
// IPv6-only answer waits a moment for its IPv4 sibling.
class AvahiResolveOp final : public Resolve {
 public:
  static constexpr int64_t kIPv4GraceMicros = 1'000'000;

  AvahiResolveOp(tal::base::SerialQueue& queue, ServiceDiscovery::AnswerHandler onAnswer)
      : queue_(queue), onAnswer_(std::move(onAnswer)) {}
  ~AvahiResolveOp() override { cancel(); }

  int32_t start(uint32_t interfaceIndex, const std::string& name, const std::string& type, const std::string& domain) {
    if (const int error = avahi_.open(static_cast<AvahiClientFlags>(0), nullptr, nullptr); error != 0) return error;
    const AvahiIfIndex index = interfaceIndex == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interfaceIndex);
    for (int i = 0; i < 2; ++i) {
      legs_[i].self = this;
      legs_[i].v4 = i == 0;
      legs_[i].resolver =
          avahi_service_resolver_new(avahi_.client, index, AVAHI_PROTO_UNSPEC, name.c_str(), type.c_str(),
                                     domain.c_str(), i == 0 ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6,
                                     static_cast<AvahiLookupFlags>(0), &AvahiResolveOp::event, &legs_[i]);
      if (legs_[i].resolver == nullptr) return avahi_client_errno(avahi_.client);
    }
    return avahi_.run();
  }

  void cancel() override {
    alive_->store(false);
    avahi_.close();
  }

 private:
  struct Leg {
    AvahiResolveOp* self = nullptr;
    bool v4 = false;
    AvahiServiceResolver* resolver = nullptr;
    bool failed = false;
    int error = 0;
  };

  void deliver(ResolveAnswer a) {
    if (delivered_) return;
    delivered_ = true;
    post(queue_, alive_, [h = onAnswer_, a = std::move(a)] { h(a); });
  }

  static void graceOver(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<AvahiResolveOp*>(userdata);
    if (self->pendingV6) self->deliver(*self->pendingV6);
  }

  static void event(AvahiServiceResolver*, AvahiIfIndex index, AvahiProtocol, AvahiResolverEvent ev, const char*,
                    const char*, const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                    AvahiLookupResultFlags, void* userdata) {
    auto* leg = static_cast<Leg*>(userdata);
    AvahiResolveOp* self = leg->self;
    Leg& v4 = self->legs_[0];
    if (ev == AVAHI_RESOLVER_FOUND && address != nullptr) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      std::string host = text;
      // A link-local IPv6 address needs its zone to be reachable.
      if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
          (address->data.ipv6.address[1] & 0xc0) == 0x80) {
        if (const auto zone = interfaceName(index)) host += "%" + *zone;
      }
      ResolveAnswer a{0, host, htons(port)};
      if (leg->v4) {
        self->deliver(std::move(a));
      } else if (v4.failed) {
        self->deliver(std::move(a));
      } else if (!self->pendingV6) {
        self->pendingV6 = std::move(a);
        timeval when{};
        avahi_elapse_time(&when, kIPv4GraceMicros / 1000, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(self->avahi_.poll);
        api->timeout_new(api, &when, &AvahiResolveOp::graceOver, self);
      }
      return;
    }
    leg->failed = true;
    leg->error = avahi_client_errno(self->avahi_.client);
    if (leg->v4 && self->pendingV6) {
      self->deliver(*self->pendingV6);
      return;
    }
    if (self->legs_[0].failed && self->legs_[1].failed) {
      self->deliver(ResolveAnswer{v4.error != 0 ? v4.error : AVAHI_ERR_FAILURE, std::nullopt, 0});
    }
  }

  tal::base::SerialQueue& queue_;
  const ServiceDiscovery::AnswerHandler onAnswer_;
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  PolledClient avahi_;
  // Touched only on the poll's thread.
  Leg legs_[2];
  std::optional<ResolveAnswer> pendingV6;
  bool delivered_ = false;
};

}  // namespace

std::unique_ptr<Browser> AvahiServiceDiscovery::browse(const std::string& type, const std::string& domain,
                                                       tal::base::SerialQueue& queue, StateHandler onState,
                                                       ResultsHandler onResults) {
  auto b = std::make_unique<AvahiBrowser>(type, domain, queue, std::move(onState), std::move(onResults));
  b->start();
  return b;
}

std::variant<std::unique_ptr<Resolve>, int32_t> AvahiServiceDiscovery::resolve(
    uint32_t interfaceIndex, const std::string& name, const std::string& type, const std::string& domain,
    tal::base::SerialQueue& queue, AnswerHandler onAnswer) {
  auto op = std::make_unique<AvahiResolveOp>(queue, std::move(onAnswer));
  if (const int32_t error = op->start(interfaceIndex, name, type, domain); error != 0) return error;
  return op;
}

}  // namespace platform::dnssd

#include "pontiq/app/resolver.h"

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <semaphore>

#include "base/executor.h"
#include "pontiq/core/advert.h"

namespace pontiq::app {

namespace {
struct ResolveBox {
  std::binary_semaphore done{0};
  std::optional<ServiceResolver::Target> target;
  bool answered = false;
};
}  // namespace

std::optional<ServiceResolver::Target> ServiceResolver::resolve(const FoundRoom& room, double timeoutSeconds) const {
  tal::base::ThreadQueue queue("com.talvane.pontiq.resolve");
  auto box = std::make_shared<ResolveBox>();
  auto started = dnssd_.resolve(room.interfaceIndex, room.name, room.type, room.domain, queue,
                                [box](const platform::dnssd::ResolveAnswer& a) {
                                  if (box->answered) return;  // only the first answer counts
                                  box->answered = true;
                                  const int port = ntohs(a.portNetworkOrder);
                                  // Whoever answers on the local network picks the host: it must not steer the URL
                                  // given to our client and to the library, so anything but a host name or an IP
                                  // literal, or a port of 0, is no target.
                                  if (a.error == 0 && a.host && core::serviceURL(*a.host, port, false)) {
                                    box->target = Target{*a.host, port};
                                  }
                                  box->done.release();
                                });
  auto* op = std::get_if<std::unique_ptr<platform::dnssd::Resolve>>(&started);
  if (op == nullptr || *op == nullptr) return std::nullopt;
  const double s = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 3600.0) : 0.0;
  const bool answered =
      box->done.try_acquire_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
  // On the resolve's own queue: after this no answer runs, and what the answer wrote is visible here.
  queue.sync([&] { (*op)->cancel(); });
  if (!answered) return std::nullopt;
  std::optional<Target> out;
  queue.sync([&] { out = box->target; });
  return out;
}

}  // namespace pontiq::app

#include "platform/dnssd/service_discovery.h"

#include <fmt/format.h>

namespace platform::dnssd {

std::ostream& operator<<(std::ostream& os, const NetworkError& e) {
  static constexpr const char* kinds[] = {"posix", "dns", "tls", "other"};
  return os << kinds[static_cast<int>(e.kind)] << "(" << e.code << ")";
}

std::string endpointText(const ServiceResult& r) {
  // Instance names may hold any byte; the separators sort after none of them in a way that matters,
  // only the order's stability does.
  return fmt::format("{}.{}.{}@{}%{}", r.name, r.type, r.domain, r.interfaceName.value_or(""), r.interfaceIndex);
}

}  // namespace platform::dnssd

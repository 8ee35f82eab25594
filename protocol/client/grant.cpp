#include "protocol/client/grant.h"

namespace talpontiq::client {

std::ostream& operator<<(std::ostream& os, const Grant& g) {
  os << "Grant { hold_id: \"" << g.hold_id << "\", scopes: [";
  for (size_t i = 0; i < g.scopes.size(); ++i) os << (i ? ", " : "") << g.scopes[i];
  return os << "], role: " << g.role << ", expires_at: " << g.expires_at << ", .. }";
}

}  // namespace talpontiq::client

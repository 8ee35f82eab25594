#include "protocol/core/error.h"

#include <ostream>

namespace talpontiq::core {

namespace error {

std::string describe(ErrorCode c) {
  return std::string(c.as_str());
}
std::string describe(const Error& e) {
  return "pontiq code=" + std::string(e.code.as_str());
}
std::string describe(DecodeError e) {
  return std::string(e.as_str());
}
std::string describe(KeyError e) {
  return std::string(e.as_str());
}

std::ostream& operator<<(std::ostream& os, ErrorCode c) {
  return os << c.as_str();
}
std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << describe(e);
}
std::ostream& operator<<(std::ostream& os, DecodeError e) {
  return os << e.as_str();
}
std::ostream& operator<<(std::ostream& os, KeyError e) {
  return os << e.as_str();
}

}  // namespace error

namespace session {

std::string_view CloseReason::word() const {
  static constexpr std::array<std::string_view, 10> kWords{
      "hello-rejected", "hello-timeout", "dtls-mismatch", "dtls-timeout", "released",
      "revoked",        "expired",       "superseded",    "peer-bye",     "transport-closed"};
  return kWords[kind()];
}

std::string describe(CloseReason r) {
  std::string out = "reason=";
  out += r.word();
  if (auto c = r.code()) {
    out += " code=";
    out += c->as_str();
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, CloseReason r) {
  return os << describe(r);
}

}  // namespace session

}  // namespace talpontiq::core

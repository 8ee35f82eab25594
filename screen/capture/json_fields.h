#pragma once
// Typed reads of members of a parsed JSON object, for readers of take files. Internal to the
// module: it pulls in nlohmann/json.

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tal::screen::json_fields {

using Json = nlohmann::json;
using Error = std::string;

inline std::string missing(const std::string& key) {
  return "missing key \"" + key + "\"";
}
inline std::string wrongType(const std::string& key, const char* want) {
  return "key \"" + key + "\" is not " + want;
}

// A number read as a signed integer: integers within range, or a float with no fraction.
inline std::optional<int64_t> asInt(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    const auto i = static_cast<int64_t>(d);
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

inline std::optional<uint64_t> asUInt64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

class ObjectReader {
 public:
  explicit ObjectReader(const Json& obj, std::string prefix = "") : obj_(obj), prefix_(std::move(prefix)) {}

  const Json* find(const char* key) const {
    const auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    return &*it;
  }

  std::expected<std::string, Error> string(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    if (!v->is_string()) return std::unexpected(wrongType(prefix_ + key, "a string"));
    return v->get<std::string>();
  }
  std::expected<std::optional<std::string>, Error> optString(const char* key) const {
    if (!find(key) || find(key)->is_null()) return std::optional<std::string>{};
    auto s = string(key);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>{std::move(*s)};
  }
  std::expected<double, Error> number(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    if (!v->is_number()) return std::unexpected(wrongType(prefix_ + key, "a number"));
    return v->get<double>();
  }
  std::expected<std::optional<double>, Error> optNumber(const char* key) const {
    if (!find(key) || find(key)->is_null()) return std::optional<double>{};
    auto d = number(key);
    if (!d) return std::unexpected(d.error());
    return std::optional<double>{*d};
  }
  std::expected<int64_t, Error> integer(const char* key, int64_t lo = std::numeric_limits<int64_t>::min(),
                                        int64_t hi = std::numeric_limits<int64_t>::max()) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    const auto i = asInt(*v, lo, hi);
    if (!i) return std::unexpected(wrongType(prefix_ + key, "an integer in range"));
    return *i;
  }
  std::expected<std::optional<int64_t>, Error> optInteger(const char* key,
                                                          int64_t lo = std::numeric_limits<int64_t>::min(),
                                                          int64_t hi = std::numeric_limits<int64_t>::max()) const {
    if (!find(key) || find(key)->is_null()) return std::optional<int64_t>{};
    auto i = integer(key, lo, hi);
    if (!i) return std::unexpected(i.error());
    return std::optional<int64_t>{*i};
  }
  std::expected<uint64_t, Error> uint64(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    const auto u = asUInt64(*v);
    if (!u) return std::unexpected(wrongType(prefix_ + key, "an unsigned integer"));
    return *u;
  }
  std::expected<const Json*, Error> object(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    if (!v->is_object()) return std::unexpected(wrongType(prefix_ + key, "an object"));
    return v;
  }
  std::expected<const Json*, Error> array(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(prefix_ + key));
    if (!v->is_array()) return std::unexpected(wrongType(prefix_ + key, "an array"));
    return v;
  }
  const std::string& prefix() const { return prefix_; }

 private:
  const Json& obj_;
  std::string prefix_;
};

}  // namespace tal::screen::json_fields

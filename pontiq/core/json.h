#pragma once
// A small JSON value that keeps null, Booleans, signed and unsigned integers and other numbers
// apart, with the one serialisation the helper's wire uses: compact, keys of every object in byte
// order, "/" as is and non-ASCII text as UTF-8. The reader lives in json.cpp so that the parser
// library stays out of every file that includes this header.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pontiq::core {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;  // byte order of the keys

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) : v_(static_cast<int64_t>(i)) {}
  Json(int64_t i) : v_(i) {}
  Json(uint64_t u) : v_(u) {}
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }
  // Any number: a signed or unsigned integer or one with a fraction or exponent.
  bool isNumber() const {
    return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* asUInt() const { return std::get_if<uint64_t>(&v_); }
  const double* asDouble() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  Object* asObject() { return std::get_if<Object>(&v_); }

  static Json emptyArray() {
    Json j;
    j.v_.emplace<Array>();
    return j;
  }
  static Json emptyObject() {
    Json j;
    j.v_.emplace<Object>();
    return j;
  }

  // A member of an object, or nullptr when absent (or when this is no object).
  const Json* find(std::string_view key) const;

  bool operator==(const Json&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// The compact sorted form; nothing when a text is not valid UTF-8 or a number is not finite.
std::optional<std::string> serializeJson(const Json& value);

// Nesting deeper than this is refused by the reader, so that hostile input cannot exhaust the
// stack of the writer or of the value's destructor.
inline constexpr size_t kMaxJsonDepth = 128;

// Reads one JSON text (RFC 8259, any top-level value, white space around it allowed). Nothing
// for malformed text (a NUL byte anywhere included), ill-formed UTF-8, numbers out of range or nesting
// beyond kMaxJsonDepth.
std::optional<Json> parseJson(std::string_view text);

// Strict readers of a possibly absent value (nullptr = absent). jsonBool: only true and false.
// jsonInteger: a number (not a Boolean) that is finite, integral and at most 2^53 - 1 in
// magnitude; 5.0 counts, 5.5 does not.
std::optional<bool> jsonBool(const Json* value);
std::optional<int64_t> jsonInteger(const Json* value);
inline constexpr int64_t kMaxSafeInteger = 9'007'199'254'740'991;

}  // namespace pontiq::core

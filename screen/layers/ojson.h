#pragma once
// The recording tool's own JSON value: objects keep their keys in the order they were built (the
// order is part of every layer format), with a one-line and an indented writer.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tal::screen {

class OJSON {
 public:
  using Array = std::vector<OJSON>;
  using Member = std::pair<std::string, OJSON>;
  using Object = std::vector<Member>;
  enum class Kind { null, boolean, integer, number, string, array, object };

  OJSON() = default;  // null

  static OJSON null() { return OJSON(); }
  static OJSON s(std::optional<std::string_view> text);
  static OJSON s(const char* text) { return s(std::string_view(text)); }
  static OJSON s(const std::string& text) { return s(std::string_view(text)); }
  static OJSON s(std::string&& text);
  static OJSON s(const std::optional<std::string>& text);
  static OJSON s(std::nullopt_t) { return OJSON(); }
  static OJSON b(std::optional<bool> value);
  static OJSON i(int64_t value);
  static OJSON i64(int64_t value) { return i(value); }
  // Non-finite values are kept and written as null.
  static OJSON d(double value);
  static OJSON array(Array elements);
  static OJSON object(Object members);
  static OJSON object(std::initializer_list<Member> members) { return object(Object(members)); }

  Kind kind() const;
  // The value of the first member named `key`; nothing when absent or when this is not an object.
  const OJSON* operator[](std::string_view key) const;
  // Member keys in stored order, repeats included; empty for anything but an object.
  std::vector<std::string> keys() const;

  const Object* asObject() const;
  const Array* asArray() const;
  std::optional<std::string_view> asString() const;
  std::optional<int64_t> asInt() const;
  std::optional<double> asDouble() const;
  std::optional<bool> asBool() const;

  // One line: no spaces or line breaks outside strings.
  std::string compact() const;
  // Two spaces per level, ": " between key and value, line feeds only. No trailing line break.
  std::string pretty() const;

  // The number rule: integral values below 1e15 as integers, otherwise the shortest round-trip
  // decimal; NaN and infinities as null.
  static std::string format(double value);
  // Appends the quoted, escaped form of `text`.
  static void escape(std::string_view text, std::string& out);

  bool operator==(const OJSON& other) const;

 private:
  void write(std::string& out, bool pretty, int level) const;

  std::variant<std::monostate, bool, int64_t, double, std::shared_ptr<const std::string>, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>>
      value_;
};

}  // namespace tal::screen

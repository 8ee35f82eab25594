#pragma once
// Word types: enumerations whose wire form is a fixed word. A word type is a class holding an
// unscoped `Value` enum and a `kWords` table in the same order; TALPONTIQ_WORD_TYPE adds the
// conversions, `from_wire` (exact, case-sensitive), `as_str` and printing.

#include <optional>
#include <ostream>
#include <string_view>

#include "protocol/core/error.h"

#define TALPONTIQ_WORD_TYPE(Type)                                                                      \
 public:                                                                                               \
  constexpr Type(Value v = static_cast<Value>(0)) : v_(v) {} /* NOLINT(google-explicit-constructor) */ \
  constexpr operator Value() const {                                                                   \
    return v_;                                                                                         \
  } /* NOLINT(google-explicit-constructor) */                                                          \
  static constexpr std::optional<Type> from_wire(std::string_view w) {                                 \
    return ::talpontiq::core::detail::word_from_wire<Type>(w);                                         \
  }                                                                                                    \
  constexpr std::string_view as_str() const {                                                          \
    return kWords[v_];                                                                                 \
  }                                                                                                    \
  friend std::ostream& operator<<(std::ostream& os, Type t) {                                          \
    return os << t.as_str();                                                                           \
  }                                                                                                    \
  friend std::ostream& operator<<(std::ostream& os, Value v) {                                         \
    return os << Type(v).as_str();                                                                     \
  }                                                                                                    \
                                                                                                       \
 private:                                                                                              \
  Value v_

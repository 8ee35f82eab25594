#pragma once
// Deterministic CBOR: a map writer that always gives the canonical bytes, a structural bounds
// check run before anything is parsed, a strict value reader, and the field lists that message
// decoders take their fields from. Pure functions; no shared state.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/core/error.h"

namespace talpontiq::core::cbor {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using error::DecodeError;

// Largest buffer any protocol object may be.
inline constexpr size_t kMaxObjectBytes = 2048;
// Most arrays, maps or tags open at one time.
inline constexpr size_t kMaxOpenContainers = 4;
// Most entries of a Fields map.
inline constexpr size_t kMaxFields = 16;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends the head of major type `major` (0..7) with argument n in its shortest form.
void head(Bytes& out, uint8_t major, uint64_t n);

void write_uint(Bytes& out, uint64_t n);
// Major 0 for v >= 0, major 1 with -1-v for v < 0.
void write_int(Bytes& out, int64_t v);
void write_bytes(Bytes& out, ByteView b);
void write_text(Bytes& out, std::string_view s);
void write_bool(Bytes& out, bool b);
void write_null(Bytes& out);

// One map entry: the encoded key and the encoded value.
struct Entry {
  Bytes key;
  Bytes value;
};

// Encodes `words` as an array of text strings, in the order given.
template <class Range>
void write_text_array(Bytes& out, const Range& words) {
  size_t count = 0;
  for (const auto& w : words) {
    (void)w;
    ++count;
  }
  head(out, 4, count);
  for (const auto& w : words) write_text(out, std::string_view(w));
}

class MapWriter {
 public:
  // Adds an entry with this text key; the caller writes exactly one encoded value into the
  // returned buffer. The reference stays valid until finish.
  Bytes& value_slot(std::string_view key);

  template <class Range>
  void text_array(std::string_view key, const Range& words) {
    write_text_array(value_slot(key), words);
  }

  // The canonical map: entries sorted by encoded key, bytewise, shorter first on a tie.
  Bytes finish() &&;

 private:
  std::deque<Entry> entries_;
};

// The same output rule as MapWriter::finish, for entries built directly.
Bytes finish_pairs(std::vector<Entry> entries);

// Structural pre-check: exactly one well-formed item with definite lengths, at most 2048 bytes,
// at most 4 non-empty containers open at once. Allocates nothing.
bool check_bounds(ByteView bytes);

// A decoded CBOR value.
struct Value {
  enum class Type : uint8_t { Unsigned, Negative, ByteString, TextString, Float, Bool, Null, Tag, Array, Map };

  Type type = Type::Null;
  // Unsigned: the number; Negative: the value is -1 - arg; Tag: the tag number; Bool: 0 or 1.
  uint64_t arg = 0;
  double number = 0;  // Float
  Bytes data;         // Bytes: the bytes; Text: valid UTF-8
  // Array: the elements; Map: key, value, key, value, ... (duplicates kept); Tag: the inner value.
  std::vector<Value> items;

  bool is_uint() const { return type == Type::Unsigned; }
  bool is_text() const { return type == Type::TextString; }
  bool is_bytes() const { return type == Type::ByteString; }
  bool is_bool() const { return type == Type::Bool; }
  bool is_null() const { return type == Type::Null; }
  bool is_array() const { return type == Type::Array; }
  bool is_map() const { return type == Type::Map; }
  std::string_view text() const { return as_text(data); }
  size_t map_size() const { return items.size() / 2; }
};

// Reads exactly one item that fills the whole buffer. Refuses indefinite lengths, reserved
// additional information, invalid UTF-8 in text strings, simple values other than false, true
// and null, lengths past the end, trailing bytes and nesting deeper than recursion_limit.
std::expected<Value, DecodeError> read_value(ByteView bytes, size_t recursion_limit = 256);

// A decoded top-level map with text keys, unique; takers remove what they look at.
class FieldList {
 public:
  // Removes and returns the value under key, if any.
  std::optional<Value> take(std::string_view key);

  std::expected<uint64_t, DecodeError> uint(std::string_view key);
  std::expected<std::optional<uint64_t>, DecodeError> opt_uint(std::string_view key);
  std::expected<std::optional<std::string>, DecodeError> opt_text(std::string_view key);
  std::expected<std::vector<std::string>, DecodeError> text_array(std::string_view key);
  std::expected<std::string, DecodeError> text(std::string_view key);
  std::expected<Bytes, DecodeError> bytes(std::string_view key);
  std::expected<bool, DecodeError> boolean(std::string_view key);
  template <size_t N>
  std::expected<std::array<uint8_t, N>, DecodeError> fixed(std::string_view key) {
    auto b = bytes(key);
    if (!b || b->size() != N) return std::unexpected(DecodeError::Malformed);
    std::array<uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 protected:
  // Steps shared by the readers: the top level must be a map, keys text and unique.
  static std::expected<std::vector<std::pair<std::string, Value>>, DecodeError> entries_of(Value top,
                                                                                           size_t max_entries);
  // Removes "v": absent is Malformed, anything but the integer 1 is UnsupportedVersion.
  std::expected<void, DecodeError> take_version();

  std::vector<std::pair<std::string, Value>> entries_;
};

class Fields : public FieldList {
 public:
  static std::expected<Fields, DecodeError> versioned(ByteView bytes);
  static std::expected<Fields, DecodeError> from_value(Value top);
};

// check_bounds, the value reader and Fields::from_value: the reader of an unversioned map.
std::expected<Fields, DecodeError> read_unversioned(ByteView bytes);

}  // namespace talpontiq::core::cbor

namespace talpontiq::core::messages {

// As cbor::Fields without the 16-entry limit.
class Pairs : public cbor::FieldList {
 public:
  static std::expected<Pairs, cbor::DecodeError> versioned(cbor::ByteView bytes);
  // An integer from -1000 to 1000, when present.
  std::expected<std::optional<int16_t>, cbor::DecodeError> opt_axis(std::string_view key);
};

}  // namespace talpontiq::core::messages

#include "protocol/core/cbor.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace talpontiq::core::cbor {

namespace {

constexpr auto kMalformed = DecodeError::Malformed;

std::unexpected<DecodeError> malformed() {
  return std::unexpected<DecodeError>(kMalformed);
}

bool valid_utf8(ByteView b) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  auto left = static_cast<utf8proc_ssize_t>(b.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

double half_to_double(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  return (h & 0x8000) ? -v : v;
}

class Reader {
 public:
  Reader(ByteView b, size_t limit) : b_(b), limit_(limit) {}

  std::expected<Value, DecodeError> item(size_t depth) {
    if (depth >= limit_) return malformed();
    if (pos_ >= b_.size()) return malformed();
    const uint8_t ib = b_[pos_++];
    const uint8_t major = ib >> 5;
    const uint8_t ai = ib & 0x1f;
    uint64_t arg = 0;
    if (ai < 24) {
      arg = ai;
    } else if (ai <= 27) {
      const size_t n = size_t{1} << (ai - 24);
      if (left() < n) return malformed();
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | b_[pos_ + i];
      pos_ += n;
    } else {
      return malformed();  // reserved values and indefinite lengths
    }

    Value v;
    switch (major) {
      case 0:
        v.type = Value::Type::Unsigned;
        v.arg = arg;
        return v;
      case 1:
        v.type = Value::Type::Negative;
        v.arg = arg;
        return v;
      case 2:
      case 3: {
        if (arg > left()) return malformed();
        const ByteView s = b_.subspan(pos_, static_cast<size_t>(arg));
        pos_ += s.size();
        if (major == 3 && !valid_utf8(s)) return malformed();
        v.type = major == 2 ? Value::Type::ByteString : Value::Type::TextString;
        v.data.assign(s.begin(), s.end());
        return v;
      }
      case 4:
      case 5: {
        // Every item takes at least one byte, which bounds the allocation by the input size.
        if (arg > left() || (major == 5 && arg > left() / 2)) return malformed();
        const size_t count = static_cast<size_t>(major == 5 ? arg * 2 : arg);
        v.type = major == 4 ? Value::Type::Array : Value::Type::Map;
        v.items.reserve(count);
        for (size_t i = 0; i < count; ++i) {
          auto inner = item(depth + 1);
          if (!inner) return std::unexpected(inner.error());
          v.items.push_back(std::move(*inner));
        }
        return v;
      }
      case 6: {
        v.type = Value::Type::Tag;
        v.arg = arg;
        auto inner = item(depth + 1);
        if (!inner) return std::unexpected(inner.error());
        v.items.push_back(std::move(*inner));
        return v;
      }
      default:
        break;
    }
    // Major 7: simple values and floating-point numbers.
    switch (ai) {
      case 20:
      case 21:
        v.type = Value::Type::Bool;
        v.arg = ai == 21 ? 1 : 0;
        return v;
      case 22:
        v.type = Value::Type::Null;
        return v;
      case 25:
        v.type = Value::Type::Float;
        v.number = half_to_double(static_cast<uint16_t>(arg));
        return v;
      case 26: {
        float f;
        const auto bits = static_cast<uint32_t>(arg);
        std::memcpy(&f, &bits, sizeof f);
        v.type = Value::Type::Float;
        v.number = static_cast<double>(f);
        return v;
      }
      case 27: {
        double d;
        std::memcpy(&d, &arg, sizeof d);
        v.type = Value::Type::Float;
        v.number = d;
        return v;
      }
      default:
        return malformed();  // undefined and unassigned simple values
    }
  }

  size_t pos() const { return pos_; }

 private:
  size_t left() const { return b_.size() - pos_; }

  ByteView b_;
  size_t limit_;
  size_t pos_ = 0;
};

bool key_less(const Entry& a, const Entry& b) {
  return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
}

template <class Container>
Bytes write_map(Container& entries) {
  std::stable_sort(entries.begin(), entries.end(), key_less);
  size_t total = 9;
  for (const auto& e : entries) total += e.key.size() + e.value.size();
  Bytes out;
  out.reserve(total);
  head(out, 5, entries.size());
  for (const auto& e : entries) {
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

}  // namespace

void head(Bytes& out, uint8_t major, uint64_t n) {
  const auto mt = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(mt | n));
    return;
  }
  int bytes;
  if (n <= 0xff) {
    out.push_back(mt | 24);
    bytes = 1;
  } else if (n <= 0xffff) {
    out.push_back(mt | 25);
    bytes = 2;
  } else if (n <= 0xffffffffULL) {
    out.push_back(mt | 26);
    bytes = 4;
  } else {
    out.push_back(mt | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void write_uint(Bytes& out, uint64_t n) {
  head(out, 0, n);
}

void write_int(Bytes& out, int64_t v) {
  if (v >= 0) {
    head(out, 0, static_cast<uint64_t>(v));
  } else {
    head(out, 1, static_cast<uint64_t>(-1 - v));
  }
}

void write_bytes(Bytes& out, ByteView b) {
  head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void write_text(Bytes& out, std::string_view s) {
  head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void write_bool(Bytes& out, bool b) {
  out.push_back(b ? 0xf5 : 0xf4);
}
void write_null(Bytes& out) {
  out.push_back(0xf6);
}

Bytes& MapWriter::value_slot(std::string_view key) {
  Entry& e = entries_.emplace_back();
  write_text(e.key, key);
  return e.value;
}

Bytes MapWriter::finish() && {
  return write_map(entries_);
}

Bytes finish_pairs(std::vector<Entry> entries) {
  return write_map(entries);
}

bool check_bounds(ByteView b) {
  if (b.empty() || b.size() > kMaxObjectBytes) return false;
  std::array<uint64_t, kMaxOpenContainers> open{};
  size_t depth = 0;
  size_t pos = 0;
  const size_t size = b.size();
  while (true) {
    if (pos >= size) return false;  // an item or container is incomplete
    const uint8_t ib = b[pos++];
    const uint8_t major = ib >> 5;
    const uint8_t ai = ib & 0x1f;
    uint64_t arg = 0;
    if (ai < 24) {
      arg = ai;
    } else if (ai <= 27) {
      const size_t n = size_t{1} << (ai - 24);
      if (size - pos < n) return false;
      for (size_t i = 0; i < n; ++i) arg = (arg << 8) | b[pos + i];
      pos += n;
    } else {
      return false;
    }

    bool complete = false;
    switch (major) {
      case 2:
      case 3:
        if (arg > size - pos) return false;
        pos += static_cast<size_t>(arg);
        complete = true;
        break;
      case 4:
      case 5:
      case 6: {
        uint64_t count = arg;
        if (major == 5) {
          if (arg > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
          count = arg * 2;
        } else if (major == 6) {
          count = 1;
        }
        if (count > size - pos) return false;
        if (count == 0) {
          complete = true;
        } else {
          if (depth == kMaxOpenContainers) return false;
          open[depth++] = count;
        }
        break;
      }
      default:  // integers, simple values, floating-point numbers
        complete = true;
        break;
    }
    if (!complete) continue;
    while (true) {
      if (depth == 0) return pos == size;  // the outermost item is complete: nothing may follow
      if (--open[depth - 1] > 0) break;
      --depth;  // the container closed, completing an item of the next outer one
    }
  }
}

std::expected<Value, DecodeError> read_value(ByteView bytes, size_t recursion_limit) {
  Reader r(bytes, recursion_limit);
  auto v = r.item(0);
  if (!v) return v;
  if (r.pos() != bytes.size()) return malformed();
  return v;
}

std::optional<Value> FieldList::take(std::string_view key) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) {
      Value v = std::move(entries_[i].second);
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return v;
    }
  }
  return std::nullopt;
}

std::expected<uint64_t, DecodeError> FieldList::uint(std::string_view key) {
  auto v = take(key);
  if (!v || !v->is_uint()) return malformed();
  return v->arg;
}

std::expected<std::optional<uint64_t>, DecodeError> FieldList::opt_uint(std::string_view key) {
  auto v = take(key);
  if (!v) return std::optional<uint64_t>();
  if (!v->is_uint()) return malformed();
  return std::optional<uint64_t>(v->arg);
}

std::expected<std::optional<std::string>, DecodeError> FieldList::opt_text(std::string_view key) {
  auto v = take(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_text()) return malformed();
  return std::optional<std::string>(std::string(v->text()));
}

std::expected<std::vector<std::string>, DecodeError> FieldList::text_array(std::string_view key) {
  auto v = take(key);
  if (!v || !v->is_array()) return malformed();
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (const auto& item : v->items) {
    if (!item.is_text()) return malformed();
    out.emplace_back(item.text());
  }
  return out;
}

std::expected<std::string, DecodeError> FieldList::text(std::string_view key) {
  auto v = take(key);
  if (!v || !v->is_text()) return malformed();
  return std::string(v->text());
}

std::expected<Bytes, DecodeError> FieldList::bytes(std::string_view key) {
  auto v = take(key);
  if (!v || !v->is_bytes()) return malformed();
  return std::move(v->data);
}

std::expected<bool, DecodeError> FieldList::boolean(std::string_view key) {
  auto v = take(key);
  if (!v || !v->is_bool()) return malformed();
  return v->arg != 0;
}

std::expected<std::vector<std::pair<std::string, Value>>, DecodeError> FieldList::entries_of(Value top,
                                                                                             size_t max_entries) {
  if (!top.is_map()) return malformed();
  if (top.map_size() > max_entries) return malformed();
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(top.map_size());
  for (size_t i = 0; i + 1 < top.items.size(); i += 2) {
    Value& k = top.items[i];
    if (!k.is_text()) return malformed();
    std::string key(k.text());
    for (const auto& e : out) {
      if (e.first == key) return malformed();
    }
    out.emplace_back(std::move(key), std::move(top.items[i + 1]));
  }
  return out;
}

std::expected<void, DecodeError> FieldList::take_version() {
  auto v = take("v");
  if (!v) return malformed();
  if (!v->is_uint() || v->arg != 1) return std::unexpected(DecodeError::UnsupportedVersion);
  return {};
}

std::expected<Fields, DecodeError> Fields::versioned(ByteView bytes) {
  if (!check_bounds(bytes)) return malformed();
  auto top = read_value(bytes);
  if (!top) return std::unexpected(top.error());
  auto entries = entries_of(std::move(*top), kMaxFields);
  if (!entries) return std::unexpected(entries.error());
  Fields f;
  f.entries_ = std::move(*entries);
  if (auto v = f.take_version(); !v) return std::unexpected(v.error());
  return f;
}

std::expected<Fields, DecodeError> Fields::from_value(Value top) {
  auto entries = entries_of(std::move(top), kMaxFields);
  if (!entries) return std::unexpected(entries.error());
  Fields f;
  f.entries_ = std::move(*entries);
  return f;
}

std::expected<Fields, DecodeError> read_unversioned(ByteView bytes) {
  if (!check_bounds(bytes)) return malformed();
  auto top = read_value(bytes);
  if (!top) return std::unexpected(top.error());
  return Fields::from_value(std::move(*top));
}

}  // namespace talpontiq::core::cbor

namespace talpontiq::core::messages {

using cbor::DecodeError;

std::expected<Pairs, DecodeError> Pairs::versioned(cbor::ByteView bytes) {
  if (!cbor::check_bounds(bytes)) return std::unexpected(DecodeError::Malformed);
  auto top = cbor::read_value(bytes);
  if (!top) return std::unexpected(top.error());
  auto entries = entries_of(std::move(*top), std::numeric_limits<size_t>::max());
  if (!entries) return std::unexpected(entries.error());
  Pairs p;
  p.entries_ = std::move(*entries);
  if (auto v = p.take_version(); !v) return std::unexpected(v.error());
  return p;
}

std::expected<std::optional<int16_t>, DecodeError> Pairs::opt_axis(std::string_view key) {
  auto v = take(key);
  std::optional<int16_t> axis;
  if (v) {
    if (v->type == cbor::Value::Type::Unsigned && v->arg <= 1000) {
      axis = static_cast<int16_t>(v->arg);
    } else if (v->type == cbor::Value::Type::Negative && v->arg <= 999) {
      axis = static_cast<int16_t>(-1 - static_cast<int64_t>(v->arg));
    } else {
      return std::unexpected(DecodeError::Malformed);
    }
  }
  return axis;
}

}  // namespace talpontiq::core::messages

#include "screen/layers/ojson.h"

#include <charconv>
#include <cmath>

namespace tal::screen {

OJSON OJSON::s(std::optional<std::string_view> text) {
  OJSON v;
  if (text) v.value_ = std::make_shared<const std::string>(*text);
  return v;
}

OJSON OJSON::s(std::string&& text) {
  OJSON v;
  v.value_ = std::make_shared<const std::string>(std::move(text));
  return v;
}

OJSON OJSON::s(const std::optional<std::string>& text) {
  return text ? s(std::string_view(*text)) : OJSON();
}

OJSON OJSON::b(std::optional<bool> value) {
  OJSON v;
  if (value) v.value_ = *value;
  return v;
}

OJSON OJSON::i(int64_t value) {
  OJSON v;
  v.value_ = value;
  return v;
}

OJSON OJSON::d(double value) {
  OJSON v;
  v.value_ = value;
  return v;
}

OJSON OJSON::array(Array elements) {
  OJSON v;
  v.value_ = std::make_shared<const Array>(std::move(elements));
  return v;
}

OJSON OJSON::object(Object members) {
  OJSON v;
  v.value_ = std::make_shared<const Object>(std::move(members));
  return v;
}

OJSON::Kind OJSON::kind() const {
  switch (value_.index()) {
    case 0:
      return Kind::null;
    case 1:
      return Kind::boolean;
    case 2:
      return Kind::integer;
    case 3:
      return Kind::number;
    case 4:
      return Kind::string;
    case 5:
      return Kind::array;
    default:
      return Kind::object;
  }
}

const OJSON::Object* OJSON::asObject() const {
  const auto* p = std::get_if<std::shared_ptr<const Object>>(&value_);
  return p ? p->get() : nullptr;
}

const OJSON::Array* OJSON::asArray() const {
  const auto* p = std::get_if<std::shared_ptr<const Array>>(&value_);
  return p ? p->get() : nullptr;
}

std::optional<std::string_view> OJSON::asString() const {
  const auto* p = std::get_if<std::shared_ptr<const std::string>>(&value_);
  if (!p) return std::nullopt;
  return std::string_view(**p);
}

std::optional<int64_t> OJSON::asInt() const {
  const auto* p = std::get_if<int64_t>(&value_);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<double> OJSON::asDouble() const {
  const auto* p = std::get_if<double>(&value_);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<bool> OJSON::asBool() const {
  const auto* p = std::get_if<bool>(&value_);
  if (!p) return std::nullopt;
  return *p;
}

const OJSON* OJSON::operator[](std::string_view key) const {
  const Object* obj = asObject();
  if (!obj) return nullptr;
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> OJSON::keys() const {
  std::vector<std::string> out;
  if (const Object* obj = asObject()) {
    for (const auto& m : *obj) out.push_back(m.first);
  }
  return out;
}

bool OJSON::operator==(const OJSON& o) const {
  if (value_.index() != o.value_.index()) return false;
  switch (kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return *asBool() == *o.asBool();
    case Kind::integer:
      return *asInt() == *o.asInt();
    case Kind::number:
      return *asDouble() == *o.asDouble();
    case Kind::string:
      return *asString() == *o.asString();
    case Kind::array:
      return *asArray() == *o.asArray();
    case Kind::object:
      return *asObject() == *o.asObject();
  }
  return false;
}

std::string OJSON::format(double x) {
  if (!std::isfinite(x)) return "null";
  const double r = std::trunc(x + std::copysign(0.49999999999999994, x));
  if (r == x && std::fabs(x) < 1e15) return std::to_string(static_cast<int64_t>(r));
  char buf[64];
  const double mag = std::fabs(x);
  const bool plain = mag >= 0.0001 && mag < 1e16;
  const auto res =
      std::to_chars(buf, buf + sizeof buf, x, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, res.ptr);
  if (plain && s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

// Decodes one UTF-8 scalar at `i`; returns its length, or 0 for an ill-formed sequence.
size_t scalarAt(std::string_view t, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(t[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > t.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(t[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void OJSON::escape(std::string_view t, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < t.size();) {
    uint32_t cp = 0;
    const size_t len = scalarAt(t, i, cp);
    if (len == 0) {
      // Ill-formed bytes (a title read from another process) become U+FFFD so the line stays JSON.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(t.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

void OJSON::write(std::string& out, bool pretty, int level) const {
  const auto newline = [&out, pretty](int lvl) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * lvl), ' ');
  };
  switch (kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += *asBool() ? "true" : "false";
      return;
    case Kind::integer:
      out += std::to_string(*asInt());
      return;
    case Kind::number:
      out += format(*asDouble());
      return;
    case Kind::string:
      escape(*asString(), out);
      return;
    case Kind::array: {
      const Array& a = *asArray();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t k = 0; k < a.size(); ++k) {
        if (k > 0) out.push_back(',');
        newline(level + 1);
        a[k].write(out, pretty, level + 1);
      }
      newline(level);
      out.push_back(']');
      return;
    }
    case Kind::object: {
      const Object& o = *asObject();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (size_t k = 0; k < o.size(); ++k) {
        if (k > 0) out.push_back(',');
        newline(level + 1);
        escape(o[k].first, out);
        out += pretty ? ": " : ":";
        o[k].second.write(out, pretty, level + 1);
      }
      newline(level);
      out.push_back('}');
      return;
    }
  }
}

std::string OJSON::compact() const {
  std::string out;
  write(out, false, 0);
  return out;
}

std::string OJSON::pretty() const {
  std::string out;
  write(out, true, 0);
  return out;
}

}  // namespace tal::screen

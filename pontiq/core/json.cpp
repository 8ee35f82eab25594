#include "pontiq/core/json.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "pontiq/core/unicode.h"

namespace pontiq::core {

const Json* Json::find(std::string_view key) const {
  const auto* o = asObject();
  if (!o) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

bool writeString(std::string& out, const std::string& s) {
  if (!isValidUTF8(s)) return false;
  tal::base::appendJsonString(out, s);
  return true;
}

bool write(std::string& out, const Json& v) {
  if (v.isNull()) {
    out += "null";
  } else if (const auto* b = v.asBool()) {
    out += *b ? "true" : "false";
  } else if (const auto* i = v.asInt()) {
    out += fmt::format("{}", *i);
  } else if (const auto* u = v.asUInt()) {
    out += fmt::format("{}", *u);
  } else if (const auto* d = v.asDouble()) {
    if (!std::isfinite(*d)) return false;
    out += *d == 0 ? std::string("0") : fmt::format("{}", *d);  // no "-0"

  } else if (const auto* s = v.asString()) {
    return writeString(out, *s);
  } else if (const auto* a = v.asArray()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      if (!write(out, e)) return false;
    }
    out.push_back(']');
  } else if (const auto* o = v.asObject()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.push_back(',');
      first = false;
      if (!writeString(out, k)) return false;
      out.push_back(':');
      if (!write(out, e)) return false;
    }
    out.push_back('}');
  }
  return true;
}

// Builds a Json directly from the parser's events, refusing deep nesting as it goes.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<Json> result;

  bool null() override { return put(Json()); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(static_cast<int64_t>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    // Unsigned only where a signed 64-bit integer cannot hold it.
    if (v <= static_cast<uint64_t>(INT64_MAX)) return put(Json(static_cast<int64_t>(v)));
    return put(Json(static_cast<uint64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return false;
    return put(Json(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::emptyObject()); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::emptyArray()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  bool put(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Json& top = stack_.back();
    if (auto* array = top.asArray()) {
      array->push_back(std::move(v));
    } else if (auto* object = top.asObject()) {
      object->insert_or_assign(keys_.back(), std::move(v));  // a repeated key keeps its last value
    }
    return true;
  }

  std::vector<Json> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

std::optional<std::string> serializeJson(const Json& value) {
  std::string out;
  if (!write(out, value)) return std::nullopt;
  return out;
}

std::optional<Json> parseJson(std::string_view text) {
  // The reader takes a NUL byte for the end of its input, which would accept any bytes after it; JSON
  // text never holds one (inside strings it is written \u0000).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Builder b;
  try {
    const bool ok =
        nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(b.result);
}

std::optional<bool> jsonBool(const Json* value) {
  if (!value) return std::nullopt;
  if (const auto* b = value->asBool()) return *b;
  return std::nullopt;
}

std::optional<int64_t> jsonInteger(const Json* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->asInt()) {
    if (*i < -kMaxSafeInteger || *i > kMaxSafeInteger) return std::nullopt;
    return *i;
  }
  if (const auto* d = value->asDouble()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    if (std::fabs(*d) > static_cast<double>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace pontiq::core

#include "screen/focus/app_focus.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace tal::screen {

FocusObject AppFocus::frontmostLine(std::optional<int32_t> pid, const std::optional<std::string>& bundleID,
                                    const std::optional<std::string>& name) {
  FocusObject o;
  if (!pid || *pid <= 0) {
    o["pid"] = nullptr;  // nothing else is said of an application without a process
    return o;
  }
  o["pid"] = static_cast<int64_t>(*pid);
  if (bundleID) o["bundle_id"] = *bundleID;
  if (name) o["name"] = *name;
  return o;
}

FocusObject AppFocus::activateLine(bool activated, const std::optional<std::string>& reason) {
  FocusObject o;
  o["activated"] = activated;
  if (!activated && reason) o["reason"] = *reason;
  return o;
}

namespace {

void appendString(std::string& out, const std::string& s) {
  out += '"';
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid sequence reads back as a replacement character
      cp = 0xFFFD;
      n = 1;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          utf8proc_uint8_t buf[4];
          const auto len = utf8proc_encode_char(cp, buf);
          out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
}

}  // namespace

std::string AppFocus::json(const FocusObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
      out += std::to_string(*i);
    } else {
      appendString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace tal::screen

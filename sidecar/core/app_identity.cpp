#include "sidecar/core/app_identity.h"

#include <cctype>
#include <vector>

namespace sidecar::core {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> nonEmpty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

AppIdentity::AppIdentity(platform::process::ProcessInfoSource& processes, platform::workspace::Workspace& workspace,
                         platform::bundle::BundleReader& bundles)
    : processes_(processes), workspace_(workspace), bundles_(bundles) {}

std::optional<std::string> AppIdentity::outermostAppBundlePath(std::string_view executablePath) {
  const auto pieces = split(executablePath, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() >= 5 && endsWith(pieces[i], ".app")) {
      std::string out;
      for (size_t j = 0; j <= i; ++j) {
        if (j > 0) out += '/';
        out += pieces[j];
      }
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> AppIdentity::ownerBundleID(std::string_view helperBundleID) {
  std::vector<std::string_view> pieces;
  for (const auto p : split(helperBundleID, '.')) {
    if (!p.empty()) pieces.push_back(p);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string lower(pieces[i]);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "helper") continue;
    if (i < 2) return std::nullopt;
    std::string out;
    for (size_t j = 0; j < i; ++j) {
      if (j > 0) out += '.';
      out += pieces[j];
    }
    return out;
  }
  return std::nullopt;
}

std::string AppIdentity::validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> AppIdentity::appBundleName(const std::string& path) const {
  if (const auto bundle = bundles_.open(path); bundle && bundle->infoDictionary) {
    const auto& info = *bundle->infoDictionary;
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      const auto it = info.find(key);
      if (it != info.end() && !it->second.empty()) return it->second;
    }
  }
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.size() > 4 && endsWith(last, ".app")) return last.substr(0, last.size() - 4);
  return std::nullopt;
}

std::optional<std::string> AppIdentity::runningAppName(const std::string& bundleID) const {
  for (const auto& app : workspace_.runningApplications(bundleID)) {
    if (app.localizedName && !app.localizedName->empty()) return app.localizedName;
  }
  return std::nullopt;
}

std::optional<std::string> AppIdentity::appBundleID(const std::string& path) const {
  const auto bundle = bundles_.open(path);
  if (!bundle) return std::nullopt;
  return nonEmpty(bundle->bundleIdentifier);
}

std::optional<int32_t> AppIdentity::parentPID(int32_t pid) const {
  const auto parent = processes_.parentPid(pid);
  if (!parent || *parent <= 1) return std::nullopt;
  return parent;
}

bool AppIdentity::isDescendant(int32_t pid, int32_t ancestor, int maxDepth) const {
  if (pid == ancestor) return true;
  int32_t current = pid;
  for (int step = 0; step < maxDepth; ++step) {
    const auto parent = processes_.parentPid(current);
    if (!parent || *parent < 2) return false;
    if (*parent == ancestor) return true;
    current = *parent;
  }
  return false;
}

std::optional<std::string> AppIdentity::executablePath(int32_t pid) const {
  const std::string path = processes_.executablePath(pid);
  if (path.empty()) return std::nullopt;
  return validUtf8(path);
}

std::optional<std::string> AppIdentity::shortName(int32_t pid) const {
  return nonEmpty(processes_.name(pid));
}

}  // namespace sidecar::core

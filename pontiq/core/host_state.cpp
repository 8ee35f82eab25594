#include "pontiq/core/host_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "pontiq/core/json.h"
#include "pontiq/core/unicode.h"

namespace pontiq::core {

std::string describe(const HostStateFields& f) {
  return fmt::format("HostStateFields(state={} mode={} code={} teams={})", wordOf(f.state), wordOf(f.mode),
                     f.userCode ? "<redacted>" : "none", f.teams ? f.teams->size() : 0);
}

std::ostream& operator<<(std::ostream& os, const HostStateFields& f) {
  return os << describe(f);
}

bool isHostUserCode(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

namespace {
// A text of at most max UTF-16 units, or nothing.
std::optional<std::string> boundedText(const Json* v, size_t max) {
  if (!v) return std::nullopt;
  const auto* s = v->asString();
  if (!s || utf16Length(*s) > max) return std::nullopt;
  return *s;
}
}  // namespace

std::optional<HostStateFields> hostStateFields(std::string_view fromJSON) {
  if (fromJSON.size() > maxHostStateBytes) return std::nullopt;
  const auto parsed = parseJson(fromJSON);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const Json& j = *parsed;
  HostStateFields f;
  if (const auto* v = j.find("state"); v && v->asString()) {
    if (auto s = fromWord<HostState>(*v->asString())) f.state = *s;
  }
  if (const auto* v = j.find("mode"); v && v->asString() && *v->asString() == "shared") f.mode = HostMode::shared;
  if (const auto* v = j.find("user_code"); v && v->asString() && isHostUserCode(*v->asString())) {
    f.userCode = *v->asString();
  }
  f.verificationURI = boundedText(j.find("verification_uri"), 512);
  if (auto e = jsonInteger(j.find("expires_in_s"))) f.expiresInS = std::clamp<int64_t>(*e, 0, 3600);
  f.userID = boundedText(j.find("user_id"), 200);
  if (const auto* v = j.find("team_id")) {
    if (v->isNull()) {
      f.teamID = std::optional<std::string>();
    } else if (auto t = boundedText(v, 200)) {
      f.teamID = std::optional<std::string>(*t);
    }
  }
  if (const auto* v = j.find("teams"); v && v->isArray()) {
    std::vector<HostTeam> teams;
    for (const auto& e : *v->asArray()) {
      if (teams.size() == 100) break;
      auto id = boundedText(e.find("id"), 200);
      const auto* name = e.find("name");
      if (!id || !name || !name->asString()) continue;
      teams.push_back({std::move(*id), truncateUTF16(*name->asString(), 200)});
    }
    f.teams = std::move(teams);
  }
  if (const auto* v = j.find("reason"); v && v->asString()) f.reason = truncateUTF16(*v->asString(), 64);
  return f;
}

}  // namespace pontiq::core

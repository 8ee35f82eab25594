#include "screensaver/core/saver_config.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace tal::screensaver {

using nlohmann::json;

std::string_view rawValue(Rotation r) {
  switch (r) {
    case Rotation::slow:
      return "slow";
    case Rotation::medium:
      return "medium";
    case Rotation::fast:
      return "fast";
  }
  return "medium";
}

std::optional<Rotation> rotationFromRaw(std::string_view raw) {
  if (raw == "slow") return Rotation::slow;
  if (raw == "medium") return Rotation::medium;
  if (raw == "fast") return Rotation::fast;
  return std::nullopt;
}

std::string ConfigProblem::logLabel() const {
  switch (kind) {
    case Kind::missingField:
      return "missing-" + key;
    case Kind::invalidField:
      return "invalid-" + key;
    case Kind::missing:
      return "missing";
    case Kind::unreadable:
      return "unreadable";
    case Kind::malformed:
      return "malformed";
    case Kind::unsupportedVersion:
      return "unsupported-version";
  }
  return "malformed";
}

std::ostream& operator<<(std::ostream& os, const ConfigProblem& p) {
  return os << p.logLabel();
}

namespace {

struct Malformed {};

// Parses the bytes as a JSON object; nothing when they are not one.
std::optional<json> parseObject(std::string_view bytes) {
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

const json* field(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional string field: absent (or null) gives nothing, another JSON type is malformed.
std::optional<std::string> optionalString(const json& doc, const char* key) {
  const json* v = field(doc, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Malformed{};
  return v->get<std::string>();
}

struct FormatProbe {
  std::optional<int64_t> version;
  std::optional<std::string> mode;
  bool asksForDemo() const { return version == 2 && mode != "team"; }
};

std::optional<FormatProbe> probeFormat(const json& doc) {
  FormatProbe probe;
  if (const json* v = field(doc, "version")) {
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      probe.version = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      probe.version = v->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  // A mode that is not a string counts as absent.
  if (const json* m = field(doc, "mode"); m && m->is_string()) probe.mode = m->get<std::string>();
  return probe;
}

}  // namespace

bool SaverConfig::isSafeIdentifier(std::string_view s, size_t maximumLength) {
  if (s.empty() || s.size() > maximumLength) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool SaverConfig::isBearerToken(std::string_view s) {
  if (s.empty() || s.size() > 4096) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::expected<SaverConfig, ConfigProblem> SaverConfig::decode(std::string_view bytes) {
  const auto doc = parseObject(bytes);
  if (!doc) return std::unexpected(ConfigProblem::malformed());
  const auto probe = probeFormat(*doc);
  if (!probe) return std::unexpected(ConfigProblem::malformed());
  if (!probe->version || *probe->version < kMinimumVersion || *probe->version > kMaximumVersion) {
    return std::unexpected(ConfigProblem::unsupportedVersion());
  }
  if (probe->asksForDemo()) return std::unexpected(ConfigProblem::invalidField("mode"));

  std::optional<std::string> baseUrl, teamId, sessionToken, rotation, group;
  std::optional<bool> audio;
  try {
    baseUrl = optionalString(*doc, "baseUrl");
    teamId = optionalString(*doc, "teamId");
    sessionToken = optionalString(*doc, "sessionToken");
    rotation = optionalString(*doc, "rotation");
    group = optionalString(*doc, "group");
    if (const json* a = field(*doc, "audio")) {
      if (!a->is_boolean()) throw Malformed{};
      audio = a->get<bool>();
    }
  } catch (const Malformed&) {
    return std::unexpected(ConfigProblem::malformed());
  }

  if (!baseUrl || baseUrl->empty()) return std::unexpected(ConfigProblem::missingField("baseUrl"));
  auto origin = Origin::parse(*baseUrl);
  if (!origin) return std::unexpected(ConfigProblem::invalidField("baseUrl"));
  if (!teamId || teamId->empty()) return std::unexpected(ConfigProblem::missingField("teamId"));
  if (!isSafeIdentifier(*teamId, 128)) return std::unexpected(ConfigProblem::invalidField("teamId"));
  if (!sessionToken || sessionToken->empty()) return std::unexpected(ConfigProblem::missingField("sessionToken"));
  if (!isBearerToken(*sessionToken)) return std::unexpected(ConfigProblem::invalidField("sessionToken"));

  SaverConfig config;
  config.origin = std::move(*origin);
  config.teamId = std::move(*teamId);
  config.sessionToken = std::move(*sessionToken);
  config.rotation = rotation ? rotationFromRaw(*rotation).value_or(Rotation::medium) : Rotation::medium;
  if (group && isSafeIdentifier(*group, 64)) config.group = std::move(*group);
  config.audio = audio.value_or(false);
  return config;
}

bool SaverConfig::asksForDemo(std::string_view bytes) {
  const auto doc = parseObject(bytes);
  if (!doc) return false;
  const auto probe = probeFormat(*doc);
  return probe && probe->asksForDemo();
}

std::optional<Origin> SaverConfig::declaredOrigin(std::string_view bytes) {
  const auto doc = parseObject(bytes);
  if (!doc) return std::nullopt;
  const json* v = field(*doc, "baseUrl");
  if (!v || !v->is_string()) return std::nullopt;
  return Origin::parse(v->get<std::string>());
}

std::vector<std::pair<std::string, std::string>> SaverConfig::mirror() const {
  return {{"origin", origin.serialized()},
          {"teamId", teamId},
          {"rotation", std::string(rawValue(rotation))},
          {"audio", audio ? "true" : "false"},
          {"group", group.value_or("none")},
          {"sessionToken", "<redacted>"}};
}

std::string SaverConfig::description() const {
  return "SaverConfig(origin: " + origin.serialized() + ", teamId: " + teamId +
         ", rotation: " + std::string(rawValue(rotation)) + ", audio: " + (audio ? "true" : "false") +
         ", group: " + group.value_or("none") + ", sessionToken: <redacted>)";
}

std::ostream& operator<<(std::ostream& os, const SaverConfig& c) {
  return os << c.description();
}

std::ostream& operator<<(std::ostream& os, const std::expected<SaverConfig, ConfigProblem>& r) {
  return r ? os << *r : os << r.error();
}

}  // namespace tal::screensaver

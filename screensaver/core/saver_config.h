#pragma once
// The configuration document the desktop application writes for the saver, decoded into a team
// configuration or a problem. The session token is a secret: no text form of a configuration
// (description, stream output, test printing) ever holds it.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screensaver/core/origin.h"

namespace tal::screensaver {

enum class Rotation { slow, medium, fast };
std::string_view rawValue(Rotation r);
std::optional<Rotation> rotationFromRaw(std::string_view raw);

struct ConfigProblem {
  enum class Kind { missingField, invalidField, missing, unreadable, malformed, unsupportedVersion };
  Kind kind;
  std::string key;  // the field's key, for missingField and invalidField only

  static ConfigProblem missingField(std::string k) { return {Kind::missingField, std::move(k)}; }
  static ConfigProblem invalidField(std::string k) { return {Kind::invalidField, std::move(k)}; }
  static ConfigProblem missing() { return {Kind::missing, {}}; }
  static ConfigProblem unreadable() { return {Kind::unreadable, {}}; }
  static ConfigProblem malformed() { return {Kind::malformed, {}}; }
  static ConfigProblem unsupportedVersion() { return {Kind::unsupportedVersion, {}}; }

  bool operator==(const ConfigProblem&) const = default;
  // The short label the controller writes after "config=" in its start log line.
  std::string logLabel() const;
};
std::ostream& operator<<(std::ostream& os, const ConfigProblem& p);

struct SaverConfig {
  Origin origin;
  std::string teamId;
  std::string sessionToken;
  Rotation rotation = Rotation::medium;
  bool audio = false;
  std::optional<std::string> group;

  bool operator==(const SaverConfig&) const = default;

  static constexpr int kMinimumVersion = 1;
  static constexpr int kMaximumVersion = 2;

  // The whole check of a team document.
  static std::expected<SaverConfig, ConfigProblem> decode(std::string_view bytes);
  // True when the bytes are a version 2 demo document.
  static bool asksForDemo(std::string_view bytes);
  // The origin named by `baseUrl`, read without any other check.
  static std::optional<Origin> declaredOrigin(std::string_view bytes);
  static bool isSafeIdentifier(std::string_view s, size_t maximumLength);
  static bool isBearerToken(std::string_view s);

  // Text form with the token redacted; debugDescription is the same text.
  std::string description() const;
  std::string debugDescription() const { return description(); }
  // The configuration's reflected children in order, the token redacted.
  std::vector<std::pair<std::string, std::string>> mirror() const;
};
// Also what the test framework prints for a configuration.
std::ostream& operator<<(std::ostream& os, const SaverConfig& c);
// A decoding result prints as its configuration or its problem, never as raw bytes that hold the token.
std::ostream& operator<<(std::ostream& os, const std::expected<SaverConfig, ConfigProblem>& r);

}  // namespace tal::screensaver

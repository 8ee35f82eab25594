#include "platform/service/code_requirement.h"

#include <algorithm>

namespace platform::service {
namespace {

constexpr std::string_view kPrefix = "anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view kMiddle = "\" and identifier \"";
constexpr std::string_view kEnd = "\"";

bool isTeamChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<CodeRequirement> parseCodeRequirement(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.size() < 10) return std::nullopt;
  const std::string_view team = text.substr(0, 10);
  if (!std::all_of(team.begin(), team.end(), isTeamChar)) return std::nullopt;
  text.remove_prefix(10);
  if (!text.starts_with(kMiddle)) return std::nullopt;
  text.remove_prefix(kMiddle.size());
  if (!text.ends_with(kEnd)) return std::nullopt;
  const std::string_view identifier = text.substr(0, text.size() - kEnd.size());
  if (identifier.empty() || identifier.size() > 128) return std::nullopt;
  if (!std::all_of(identifier.begin(), identifier.end(), isIdentifierChar)) return std::nullopt;
  return CodeRequirement{std::string(team), std::string(identifier)};
}

std::string formatCodeRequirement(const CodeRequirement& requirement) {
  std::string out(kPrefix);
  out += requirement.team;
  out += kMiddle;
  out += requirement.identifier;
  out += kEnd;
  return out;
}

}  // namespace platform::service

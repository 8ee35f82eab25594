#pragma once
// The one form of peer requirement this system writes: an Apple-anchored signature from a signing
// team with a signing identifier. Any other text is refused rather than half-understood.

#include <optional>
#include <string>
#include <string_view>

namespace platform::service {

struct CodeRequirement {
  std::string team;        // ten characters, 'A'-'Z' and '0'-'9'
  std::string identifier;  // 1 to 128 ASCII letters, digits, '-' and '.'
  friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;
};

// Reads `anchor apple generic and certificate leaf[subject.OU] = "TEAM" and identifier "ID"`.
std::optional<CodeRequirement> parseCodeRequirement(std::string_view text);
std::string formatCodeRequirement(const CodeRequirement& requirement);

}  // namespace platform::service

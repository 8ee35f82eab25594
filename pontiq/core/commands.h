#pragma once
// One standard-input line of the parent becomes a ready command, a rejection (the parent gets a
// `room_error`) or an ignore (only a log line). Pure: reads nothing but the line, keeps no state.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pontiq/core/advert.h"
#include "pontiq/core/json.h"
#include "pontiq/core/words.h"

namespace pontiq::core {

struct RoomAudioRequest {
  bool bridge = false;
  RoomAudioRoute route = RoomAudioRoute::laptop;
  std::vector<int32_t> excludePids;
  bool operator==(const RoomAudioRequest&) const = default;
};

// What a `room_link` asks for.
struct BoxTarget {
  std::string boxID;
  bool operator==(const BoxTarget&) const = default;
};
using LinkTarget = std::variant<BoxTarget, TypedAddress>;

struct CodeProof {
  std::string code;
  bool operator==(const CodeProof&) const = default;
};
struct CableProof {
  bool operator==(const CableProof&) const = default;
};
using LinkProof = std::variant<CodeProof, CableProof>;

struct LinkRequest {
  LinkTarget target;
  LinkProof proof;
  std::vector<RoomScope> scopes;
  std::optional<std::string> expectedFingerprint;  // 32 lower-case hexadecimal characters

  LinkRequest(LinkTarget t, LinkProof p, std::vector<RoomScope> s, std::optional<std::string> fp)
      : target(std::move(t)), proof(std::move(p)), scopes(std::move(s)), expectedFingerprint(std::move(fp)) {}
  LinkRequest(LinkTarget t, std::string code, std::vector<RoomScope> s, std::optional<std::string> fp)
      : LinkRequest(std::move(t), LinkProof(CodeProof{std::move(code)}), std::move(s), std::move(fp)) {}

  // The code text for a code proof; nothing for the cable.
  std::optional<std::string> code() const;
  // One line that never shows the code.
  std::string description() const;
  bool operator==(const LinkRequest&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LinkRequest& r);

namespace commands {
struct Link {
  LinkRequest request;
  bool operator==(const Link&) const = default;
};
struct Chirp {
  std::string boxID;
  bool operator==(const Chirp&) const = default;
};
struct Profile {
  std::optional<std::string> displayName;
  bool operator==(const Profile&) const = default;
};
struct Present {
  bool on = false;
  bool operator==(const Present&) const = default;
};
struct Accept {
  uint64_t offer = 0;
  std::vector<RoomScope> scopes;
  bool operator==(const Accept&) const = default;
};
struct Decline {
  uint64_t offer = 0;
  bool operator==(const Decline&) const = default;
};
struct MuteSelf {
  std::vector<int32_t> excludePids;
  bool operator==(const MuteSelf&) const = default;
};
struct RoomAudio {
  RoomAudioRequest request;
  bool operator==(const RoomAudio&) const = default;
};
struct Control {
  RoomControlAction action;
  bool operator==(const Control&) const = default;
};
struct Team {
  std::string teamID;
  bool operator==(const Team&) const = default;
};
struct Layout {
  RoomLayout layout;
  bool operator==(const Layout&) const = default;
};
// The event object, already serialised.
struct Inject {
  std::string json;
  bool operator==(const Inject&) const = default;
};
struct BrowseStart {
  bool operator==(const BrowseStart&) const = default;
};
struct BrowseStop {
  bool operator==(const BrowseStop&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct RestoreSelf {
  bool operator==(const RestoreSelf&) const = default;
};
struct HostStart {
  bool operator==(const HostStart&) const = default;
};
struct HostCancel {
  bool operator==(const HostCancel&) const = default;
};
}  // namespace commands

using RoomCommand =
    std::variant<commands::Link, commands::Chirp, commands::Profile, commands::Present, commands::Accept,
                 commands::Decline, commands::MuteSelf, commands::RoomAudio, commands::Control, commands::Team,
                 commands::Layout, commands::Inject, commands::BrowseStart, commands::BrowseStop, commands::Leave,
                 commands::RestoreSelf, commands::HostStart, commands::HostCancel>;

namespace parse {
struct Command {
  RoomCommand command;
  bool operator==(const Command&) const = default;
};
struct Rejected {
  RoomOp op;
  RoomErrorCode code;
  std::string log;
  bool operator==(const Rejected&) const = default;
};
struct Ignored {
  std::string log;
  bool operator==(const Ignored&) const = default;
};
}  // namespace parse

using CommandParse = std::variant<parse::Command, parse::Rejected, parse::Ignored>;

CommandParse parseCommand(std::string_view line);
// The `room_link` object; called by parseCommand.
CommandParse parseLink(const Json& object);

std::optional<std::vector<RoomScope>> parseScopes(const Json* value);
bool isGrantableScopeSet(const std::vector<RoomScope>& scopes);
bool isTeamID(std::string_view text);
bool isLinkCode(std::string_view text);

}  // namespace pontiq::core

#include "pontiq/core/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "pontiq/core/frames.h"
#include "pontiq/core/rules.h"
#include "pontiq/core/unicode.h"

namespace pontiq::core {

std::optional<std::string> LinkRequest::code() const {
  if (const auto* c = std::get_if<CodeProof>(&proof)) return c->code;
  return std::nullopt;
}

std::string LinkRequest::description() const {
  std::string scopeWords;
  for (RoomScope s : scopes) {
    if (!scopeWords.empty()) scopeWords += ",";
    scopeWords += wordOf(s);
  }
  return fmt::format("LinkRequest(target={} scopes={} pinned={} {})",
                     std::holds_alternative<BoxTarget>(target) ? "box" : "address", scopeWords,
                     expectedFingerprint ? "true" : "false",
                     std::holds_alternative<CodeProof>(proof) ? "code=<redacted>" : "cable");
}

std::ostream& operator<<(std::ostream& os, const LinkRequest& r) {
  return os << r.description();
}

std::optional<std::vector<RoomScope>> parseScopes(const Json* value) {
  if (!value || !value->isArray()) return std::nullopt;
  std::vector<RoomScope> out;
  for (const auto& e : *value->asArray()) {
    const auto* s = e.asString();
    if (!s) return std::nullopt;
    const auto scope = fromWord<RoomScope>(*s);
    if (!scope || std::find(out.begin(), out.end(), *scope) != out.end()) return std::nullopt;
    out.push_back(*scope);
  }
  return out;
}

bool isGrantableScopeSet(const std::vector<RoomScope>& scopes) {
  if (scopes.empty()) return false;
  const auto has = [&](RoomScope s) { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); };
  return !has(RoomScope::speaker) || has(RoomScope::mic);
}

bool isTeamID(std::string_view text) {
  if (text.empty() || utf16Length(text) > 200) return false;
  const auto scalars = decodeUTF8(text);
  return std::none_of(scalars.begin(), scalars.end(), isControl);
}

bool isLinkCode(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// A box id: a text, not empty, at most 200 UTF-16 units.
std::optional<std::string> boxID(const Json* v) {
  if (!v) return std::nullopt;
  const auto* s = v->asString();
  if (!s || s->empty() || utf16Length(*s) > 200) return std::nullopt;
  return *s;
}

const Json* present(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  return v && !v->isNull() ? v : nullptr;
}

parse::Rejected linkRejected(std::string_view reason) {
  return {RoomOp::link, RoomErrorCode::badRequest, fmt::format("room_link.link_rejected reason={}", reason)};
}

parse::Rejected rejected(RoomOp op, std::string_view cmd, std::string_view reason) {
  return {op, RoomErrorCode::badRequest, fmt::format("room_link.command_rejected cmd={} reason={}", cmd, reason)};
}

std::optional<std::vector<int32_t>> parsePids(const Json* value) {
  if (!value || !value->isArray()) return std::nullopt;
  std::vector<int32_t> out;
  for (const auto& e : *value->asArray()) {
    const auto v = jsonInteger(&e);
    if (!v || *v < 1 || *v > 2'147'483'647) return std::nullopt;
    out.push_back(static_cast<int32_t>(*v));
  }
  return out;
}

std::optional<uint64_t> offerID(const Json* value) {
  const auto v = jsonInteger(value);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

CommandParse parseProfile(const Json& o) {
  const Json* v = o.find("display_name");
  const auto reject = [](std::string_view reason) {
    return parse::Rejected{RoomOp::profile, RoomErrorCode::badRequest,
                           fmt::format("room_link.profile_rejected reason={}", reason)};
  };
  if (!v) return reject("missing");
  if (v->isNull()) return parse::Command{commands::Profile{std::nullopt}};
  if (const auto* s = v->asString()) {
    auto verdict = checkDisplayName(*s);
    if (!verdict.isOK()) return reject(wordOf(*verdict.reason));
    return parse::Command{commands::Profile{std::move(verdict.name)}};
  }
  return reject("type");
}

CommandParse parseRoomAudio(const Json& o) {
  constexpr std::string_view cmd = "room_audio";
  const auto bridge = jsonBool(o.find("bridge"));
  if (!bridge) return rejected(RoomOp::audio, cmd, "bridge");
  const Json* r = o.find("route");
  const auto route = r && r->asString() ? fromWord<RoomAudioRoute>(*r->asString()) : std::nullopt;
  if (!route) return rejected(RoomOp::audio, cmd, "route");
  auto pids = parsePids(o.find("exclude_pids"));
  if (!pids) return rejected(RoomOp::audio, cmd, "exclude_pids");
  return parse::Command{commands::RoomAudio{RoomAudioRequest{*bridge, *route, std::move(*pids)}}};
}

template <typename E>
std::optional<E> wordValue(const Json* v) {
  if (!v || !v->asString()) return std::nullopt;
  return fromWord<E>(*v->asString());
}

// The unknown command word as it may appear in a log line.
std::string safeCommandWord(std::string_view w) {
  const bool safe = w.size() <= 40 && std::all_of(w.begin(), w.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                    });
  return safe ? std::string(w) : std::string("?");
}

}  // namespace

CommandParse parseLink(const Json& o) {
  // Target.
  const Json* box = present(o, "box_id");
  const Json* address = present(o, "address");
  if (box && address) return linkRejected("both-targets");
  if (!box && !address) return linkRejected("no-target");
  std::optional<LinkTarget> target;
  if (box) {
    auto id = boxID(box);
    if (!id) return linkRejected("box_id");
    target = BoxTarget{std::move(*id)};
  } else {
    const auto* text = address->asString();
    auto parsed = text ? parseTypedAddress(*text) : std::nullopt;
    if (!parsed) return linkRejected("address");
    target = std::move(*parsed);
  }
  // Proof.
  const Json* code = present(o, "code");
  const Json* presence = present(o, "presence");
  if (code && presence) return linkRejected("both-proofs");
  std::optional<LinkProof> proof;
  if (presence) {
    if (!presence->asString() || *presence->asString() != "cable") return linkRejected("presence");
    if (std::holds_alternative<TypedAddress>(*target)) return linkRejected("presence-target");
    proof = CableProof{};
  } else {
    if (!code || !code->asString() || !isLinkCode(*code->asString())) return linkRejected("code");
    proof = CodeProof{*code->asString()};
  }
  // Scopes.
  auto scopes = parseScopes(present(o, "scopes"));
  if (!scopes || !isGrantableScopeSet(*scopes)) return linkRejected("scopes");
  // Expected fingerprint.
  std::optional<std::string> fingerprint;
  if (const Json* fp = present(o, "expected_fingerprint")) {
    const auto* text = fp->asString();
    if (!text) return linkRejected("fingerprint");
    std::string s;
    for (char c : *text) {
      if (c != ' ') s.push_back(c);
    }
    s = lowercased(s);
    if (s.size() != 32 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return linkRejected("fingerprint");
    }
    fingerprint = std::move(s);
  }
  return parse::Command{
      commands::Link{LinkRequest(std::move(*target), std::move(*proof), std::move(*scopes), std::move(fingerprint))}};
}

CommandParse parseCommand(std::string_view rawLine) {
  // The parent's line is text: ill-formed bytes stand for U+FFFD, as a text reader would decode them.
  const std::string line = repairUTF8(rawLine);
  const auto parsed = parseJson(line);
  if (!parsed || !parsed->isObject()) {
    return parse::Ignored{fmt::format("room_link.command_ignored reason=malformed bytes={}", line.size())};
  }
  const Json& o = *parsed;
  const Json* cmdValue = o.find("cmd");
  if (!cmdValue || !cmdValue->asString()) return parse::Ignored{"room_link.command_ignored reason=no-cmd"};
  const std::string& cmd = *cmdValue->asString();

  if (cmd == "room_browse_start") return parse::Command{commands::BrowseStart{}};
  if (cmd == "room_browse_stop") return parse::Command{commands::BrowseStop{}};
  if (cmd == "room_link") return parseLink(o);
  if (cmd == "room_chirp") {
    auto id = boxID(o.find("box_id"));
    if (!id) return parse::Ignored{"room_link.command_ignored cmd=room_chirp reason=box_id"};
    return parse::Command{commands::Chirp{std::move(*id)}};
  }
  if (cmd == "room_profile") return parseProfile(o);
  if (cmd == "room_present") {
    const auto on = jsonBool(o.find("on"));
    if (!on) return rejected(RoomOp::present, cmd, "on");
    return parse::Command{commands::Present{*on}};
  }
  if (cmd == "room_accept") {
    const auto offer = offerID(o.find("offer"));
    if (!offer) return rejected(RoomOp::accept, cmd, "offer");
    auto scopes = parseScopes(o.find("scopes"));
    if (!scopes || !isGrantableScopeSet(*scopes)) return rejected(RoomOp::accept, cmd, "scopes");
    return parse::Command{commands::Accept{*offer, std::move(*scopes)}};
  }
  if (cmd == "room_decline") {
    const auto offer = offerID(o.find("offer"));
    if (!offer) return rejected(RoomOp::decline, cmd, "offer");
    return parse::Command{commands::Decline{*offer}};
  }
  if (cmd == "room_leave") return parse::Command{commands::Leave{}};
  if (cmd == "room_mute_self") {
    auto pids = parsePids(o.find("exclude_pids"));
    if (!pids) return rejected(RoomOp::audio, cmd, "exclude_pids");
    return parse::Command{commands::MuteSelf{std::move(*pids)}};
  }
  if (cmd == "room_restore_self") return parse::Command{commands::RestoreSelf{}};
  if (cmd == "room_audio") return parseRoomAudio(o);
  if (cmd == "room_host_start") return parse::Command{commands::HostStart{}};
  if (cmd == "room_host_cancel") return parse::Command{commands::HostCancel{}};
  if (cmd == "room_control") {
    const auto action = wordValue<RoomControlAction>(o.find("action"));
    if (!action) return rejected(RoomOp::control, cmd, "action");
    return parse::Command{commands::Control{*action}};
  }
  if (cmd == "room_layout") {
    const auto layout = wordValue<RoomLayout>(o.find("layout"));
    if (!layout) return rejected(RoomOp::layout, cmd, "layout");
    return parse::Command{commands::Layout{*layout}};
  }
  if (cmd == "room_team") {
    const Json* t = o.find("team_id");
    const std::string* team = t ? t->asString() : nullptr;
    if (!team || !isTeamID(*team)) return rejected(RoomOp::host, cmd, "team_id");
    return parse::Command{commands::Team{*team}};
  }
  if (cmd == "_inject") {
    const Json* event = o.find("event");
    if (!event || !event->isObject()) return parse::Ignored{"room_link.command_ignored reason=inject-without-event"};
    return parse::Command{commands::Inject{encodeDeterministicJSON(*event)}};
  }
  return parse::Ignored{fmt::format("room_link.command_ignored reason=unknown cmd={}", safeCommandWord(cmd))};
}

}  // namespace pontiq::core

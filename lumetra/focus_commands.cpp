#include "lumetra/focus_commands.h"

#include <charconv>
#include <optional>

#include "lumetra/arguments.h"
#include "platform/text/text_recognizer.h"
#include "platform/workspace/workspace.h"
#include "screen/focus/app_focus.h"
#include "screen/focus/pin_text.h"

namespace tal::lumetra {

using screen::AppFocus;
using screen::PinText;

namespace {

void printLine(Services& s, const screen::FocusObject& object) {
  s.io.out(AppFocus::json(object) + "\n");
}

}  // namespace

Outcome FrontmostCommand::run(Arguments rest, Services& s) {
  for (const auto& a : rest) {
    if (a != "--json") return usageError("frontmost: unknown argument '" + a + "'");
  }
  const auto app = s.workspace.frontmostApplication();
  if (!app) {
    printLine(s, AppFocus::frontmostLine(std::nullopt, std::nullopt, std::nullopt));
  } else {
    printLine(s, AppFocus::frontmostLine(app->processIdentifier, app->bundleIdentifier, app->localizedName));
  }
  return {};
}

Outcome ActivateCommand::run(Arguments rest, Services& s) {
  static const std::string kUsage = "usage: lumetra activate --pid <pid> [--from-pid <pid>]";
  std::optional<int32_t> target, source;
  for (size_t i = 0; i < rest.size();) {
    const std::string& a = rest[i];
    if (a == "--pid") {
      if (i + 1 >= rest.size()) return usageError(kUsage);
      target = parseInt32(rest[i + 1]);
      i += 2;
    } else if (a == "--from-pid") {
      if (i + 1 >= rest.size()) {
        source.reset();
        break;
      }
      source = parseInt32(rest[i + 1]);
      i += 2;
    } else if (a == "--json") {
      i += 1;
    } else {
      return usageError("activate: unknown argument '" + a + "'");
    }
  }
  if (!target || *target <= 0) return usageError(kUsage);

  const auto app = s.workspace.runningApplication(*target);
  if (!app || app->terminated) {
    printLine(s, AppFocus::activateLine(false, "no-such-app"));
    return {};
  }
  bool activated = false;
  if (source) {
    if (const auto from = s.workspace.runningApplication(*source)) {
      activated = s.workspace.activateFromApplication(*target, *from);
    }
  }
  if (!activated) activated = s.workspace.activate(*target);
  printLine(s, AppFocus::activateLine(activated, activated ? std::nullopt : std::optional<std::string>("declined")));
  return {};
}

Outcome OcrCommand::run(Arguments rest, Services& s) {
  static const std::string kUsage = "usage: lumetra ocr --file <image> --json";
  std::optional<std::string> path;
  for (size_t i = 0; i < rest.size();) {
    const std::string& a = rest[i];
    if (a == "--file") {
      if (i + 1 >= rest.size()) return usageError(kUsage);
      path = rest[i + 1];
      i += 2;
    } else if (a == "--json") {
      i += 1;
    } else {
      return usageError("ocr: unknown argument '" + a + "'");
    }
  }
  if (!path) return usageError(kUsage);
  // A relative path is taken from the current directory, as the file system already does.
  const auto text = PinText::recognize(*path, s.recognizer);
  if (!text) return commandError(text.error().description());
  printLine(s, PinText::line(*text));
  return {};
}

}  // namespace tal::lumetra

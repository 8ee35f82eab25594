#pragma once
// One key press as the shortcuts layer names it: the held modifiers in a fixed order (⌃⌥⇧⌘)
// then the key's name, as in ⌘C, ⇧⌘4 or a lone ↩; or no label, for every press that types text,
// every key repeat and everything while secure keyboard entry is on. Pure: it sees the press,
// two flags and two callables, and touches nothing else.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tal::screen {

// One key down. Key codes are the keyboard layer's virtual key codes (positions, not characters).
struct KeyPress {
  uint16_t keyCode = 0;
  bool command = false;
  bool control = false;
  bool option = false;
  bool shift = false;
  bool isRepeat = false;
  bool operator==(const KeyPress&) const = default;
};

namespace ShortcutLabel {

// Return, Escape, Tab, Delete, Forward Delete, the arrows, Space, Home, End, Page Up, Page Down.
std::optional<std::string_view> specialKey(uint16_t keyCode);
// F1 to F20.
std::optional<std::string_view> functionKey(uint16_t keyCode);
// The US ANSI keys with their unshifted character, letters in upper case.
std::optional<std::string_view> ansiKey(uint16_t keyCode);
// Rows of each table (14, 20, 47).
size_t specialKeyCount();
size_t functionKeyCount();
size_t ansiKeyCount();

// The character the key types alone in the current layout.
using CharacterLookup = std::function<std::optional<std::string>(uint16_t keyCode)>;
// Whether this very press, with its modifiers, types text.
using TypesText = std::function<bool()>;

// Each callable is called at most once, and only where the rule needs it.
std::optional<std::string> label(const KeyPress& press, bool secureInput, const CharacterLookup& character,
                                 const TypesText& typesText);
// Not empty, and no control character, white space or private-use character in it.
bool isText(std::string_view text);

}  // namespace ShortcutLabel

}  // namespace tal::screen

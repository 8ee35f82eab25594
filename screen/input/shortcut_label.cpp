#include "screen/input/shortcut_label.h"

#include <array>

#include "base/unicode.h"

namespace tal::screen::ShortcutLabel {

namespace {

struct Row {
  uint16_t keyCode;
  std::string_view name;
};

constexpr Row kSpecial[] = {
    {36, "\u21A9"}, {53, "\u238B"}, {48, "\u21E5"}, {51, "\u232B"}, {117, "\u2326"}, {123, "\u2190"}, {124, "\u2192"},
    {126, "\u2191"}, {125, "\u2193"}, {49, "Space"}, {115, "Home"}, {119, "End"},   {116, "\u21DE"}, {121, "\u21DF"},
};

constexpr Row kFunction[] = {
    {122, "F1"},  {120, "F2"},  {99, "F3"},   {118, "F4"},  {96, "F5"},   {97, "F6"},  {98, "F7"},
    {100, "F8"},  {101, "F9"},  {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"},
    {113, "F15"}, {106, "F16"}, {64, "F17"},  {79, "F18"},  {80, "F19"},  {90, "F20"},
};

constexpr Row kAnsi[] = {
    {0, "A"},  {11, "B"}, {8, "C"},  {2, "D"},  {14, "E"}, {3, "F"},  {5, "G"},  {4, "H"},  {34, "I"},  {38, "J"},
    {40, "K"}, {37, "L"}, {46, "M"}, {45, "N"}, {31, "O"}, {35, "P"}, {12, "Q"}, {15, "R"}, {1, "S"},   {17, "T"},
    {32, "U"}, {9, "V"},  {13, "W"}, {7, "X"},  {16, "Y"}, {6, "Z"},  {29, "0"}, {18, "1"}, {19, "2"},  {20, "3"},
    {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"}, {27, "-"}, {24, "="}, {33, "["},  {30, "]"},
    {42, "\\"}, {41, ";"}, {39, "'"}, {43, ","}, {47, "."}, {44, "/"}, {50, "`"},
};

// Virtual key codes stay below 128; a press outside every table simply has no name there.
using Index = std::array<std::string_view, 128>;

template <size_t N>
Index index(const Row (&rows)[N]) {
  Index out{};
  for (const Row& r : rows) out[r.keyCode] = r.name;
  return out;
}

std::optional<std::string_view> lookup(const Index& table, uint16_t keyCode) {
  if (keyCode >= table.size() || table[keyCode].empty()) return std::nullopt;
  return table[keyCode];
}

const Index& specials() {
  static const Index t = index(kSpecial);
  return t;
}
const Index& functions() {
  static const Index t = index(kFunction);
  return t;
}
const Index& ansi() {
  static const Index t = index(kAnsi);
  return t;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool unlabelable(char32_t c) {
  return base::isControl(c) || isWhiteSpace(c) || (c >= 0xE000 && c <= 0xF8FF);
}

std::string withModifiers(const KeyPress& p, std::string_view name) {
  std::string out;
  if (p.control) out += "\u2303";
  if (p.option) out += "\u2325";
  if (p.shift) out += "\u21E7";
  if (p.command) out += "\u2318";
  out += name;
  return out;
}

}  // namespace

std::optional<std::string_view> specialKey(uint16_t keyCode) { return lookup(specials(), keyCode); }
std::optional<std::string_view> functionKey(uint16_t keyCode) { return lookup(functions(), keyCode); }
std::optional<std::string_view> ansiKey(uint16_t keyCode) { return lookup(ansi(), keyCode); }
size_t specialKeyCount() { return std::size(kSpecial); }
size_t functionKeyCount() { return std::size(kFunction); }
size_t ansiKeyCount() { return std::size(kAnsi); }

bool isText(std::string_view text) {
  if (text.empty()) return false;
  for (char32_t c : base::decodeUTF8(text)) {
    if (unlabelable(c)) return false;
  }
  return true;
}

std::optional<std::string> label(const KeyPress& press, bool secureInput, const CharacterLookup& character,
                                 const TypesText& typesText) {
  if (secureInput || press.isRepeat) return std::nullopt;
  const auto special = specialKey(press.keyCode);
  if (!press.command && !press.control) {
    if (!press.option) {
      // Nothing but perhaps ⇧ held: a special key alone names itself; anything else is typing.
      if (press.shift || !special) return std::nullopt;
      return std::string(*special);
    }
    if (special) return withModifiers(press, *special);
    if (typesText()) return std::nullopt;
  }
  if (special) return withModifiers(press, *special);
  if (const auto f = functionKey(press.keyCode)) return withModifiers(press, *f);
  if (auto c = character(press.keyCode); c && isText(*c)) return withModifiers(press, base::uppercased(*c));
  if (const auto a = ansiKey(press.keyCode)) return withModifiers(press, *a);
  return std::nullopt;
}

}  // namespace tal::screen::ShortcutLabel

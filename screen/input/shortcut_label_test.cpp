#include "screen/input/shortcut_label.h"

#include <gtest/gtest.h>

#include "platform/keyboard/sim_keyboard.h"
#include "screen/input/keyboard_layout.h"

namespace tal::screen {
namespace {

using platform::keyboard::TableLayout;

enum class Layout { none, us, azerty, german };

std::shared_ptr<const platform::keyboard::KeyLayout> layoutOf(Layout l) {
  switch (l) {
    case Layout::none:
      return nullptr;
    case Layout::us:
      return TableLayout::us();
    case Layout::azerty:
      return TableLayout::azerty();
    case Layout::german:
      return std::make_shared<TableLayout>(std::map<uint16_t, std::string>{{27, "ß"}, {16, "z"}, {6, "y"}});
  }
  return nullptr;
}

// Modifiers as a short text: c ⌘, t ⌃, o ⌥, s ⇧, r repeat.
KeyPress press(uint16_t keyCode, std::string_view mods = "") {
  KeyPress p;
  p.keyCode = keyCode;
  p.command = mods.find('c') != std::string_view::npos;
  p.control = mods.find('t') != std::string_view::npos;
  p.option = mods.find('o') != std::string_view::npos;
  p.shift = mods.find('s') != std::string_view::npos;
  p.isRepeat = mods.find('r') != std::string_view::npos;
  return p;
}

struct Case {
  const char* what;
  Layout layout;
  KeyPress press;
  bool secure;
  // What the press itself types, when the rule is expected to ask (it must not otherwise).
  std::optional<std::string> types;
  std::optional<std::string> want;
};

constexpr uint16_t kReturn = 36, kEscape = 53, kTab = 48, kDelete = 51, kForwardDelete = 117, kLeft = 123,
                   kRight = 124, kUp = 126, kDown = 125, kSpace = 49, kHome = 115, kEnd = 119, kPageUp = 116,
                   kPageDown = 121, kA = 0, kQ = 12, k4 = 21, k2 = 19, kM = 46, kQuote = 39, kLeftBracket = 33,
                   kF1 = 122, kF5 = 96, kF13 = 105, kF20 = 90, kKeypadEnter = 76, kIso = 10, kMinus = 27, kC = 8;

const Case kCases[] = {
    // Special keys alone name themselves; ⇧ alone types; any other modifier prefixes.
    {"return", Layout::us, press(kReturn), false, {}, "\u21A9"},
    {"escape", Layout::us, press(kEscape), false, {}, "\u238B"},
    {"tab", Layout::us, press(kTab), false, {}, "\u21E5"},
    {"delete", Layout::us, press(kDelete), false, {}, "\u232B"},
    {"forward delete", Layout::us, press(kForwardDelete), false, {}, "\u2326"},
    {"left", Layout::us, press(kLeft), false, {}, "\u2190"},
    {"right", Layout::us, press(kRight), false, {}, "\u2192"},
    {"up", Layout::us, press(kUp), false, {}, "\u2191"},
    {"down", Layout::us, press(kDown), false, {}, "\u2193"},
    {"space", Layout::us, press(kSpace), false, {}, "Space"},
    {"home", Layout::us, press(kHome), false, {}, "Home"},
    {"end", Layout::us, press(kEnd), false, {}, "End"},
    {"page up", Layout::us, press(kPageUp), false, {}, "\u21DE"},
    {"page down", Layout::us, press(kPageDown), false, {}, "\u21DF"},
    {"shift return", Layout::us, press(kReturn, "s"), false, {}, std::nullopt},
    {"shift space", Layout::us, press(kSpace, "s"), false, {}, std::nullopt},
    {"option return", Layout::us, press(kReturn, "o"), false, {}, "\u2325\u21A9"},
    {"option shift tab", Layout::us, press(kTab, "os"), false, {}, "\u2325\u21E7\u21E5"},
    {"control space", Layout::us, press(kSpace, "t"), false, {}, "\u2303Space"},
    {"all four return", Layout::us, press(kReturn, "ctos"), false, {}, "\u2303\u2325\u21E7\u2318\u21A9"},
    // Letters and digits: typing without ⌘ or ⌃; the layout's character upper-cased with them.
    {"letter", Layout::us, press(kA), false, {}, std::nullopt},
    {"shift letter", Layout::us, press(kA, "s"), false, {}, std::nullopt},
    {"command letter", Layout::us, press(kA, "c"), false, {}, "\u2318A"},
    {"shift command letter", Layout::us, press(kA, "cs"), false, {}, "\u21E7\u2318A"},
    {"control letter", Layout::us, press(kC, "t"), false, {}, "\u2303C"},
    {"shift command 4", Layout::us, press(k4, "cs"), false, {}, "\u21E7\u2318" "4"},
    // ⌥ alone: no label when the press types, else the key's name.
    {"option letter typing", Layout::us, press(kA, "o"), false, "\u00E5", std::nullopt},
    {"option letter typing nothing", Layout::us, press(kA, "o"), false, "", "\u2325" "A"},
    {"option shift letter typing", Layout::us, press(kA, "os"), false, "\u00C5", std::nullopt},
    {"option F5 private use", Layout::us, press(kF5, "o"), false, "\uF708", "\u2325" "F5"},
    {"option letter control char", Layout::us, press(kA, "o"), false, "\x01", "\u2325" "A"},
    // Function keys: nothing alone, named with a modifier.
    {"F1", Layout::us, press(kF1), false, {}, std::nullopt},
    {"shift F5", Layout::us, press(kF5, "s"), false, {}, std::nullopt},
    {"command F5", Layout::us, press(kF5, "c"), false, {}, "\u2318" "F5"},
    {"control F13", Layout::us, press(kF13, "t"), false, {}, "\u2303" "F13"},
    {"command F20", Layout::us, press(kF20, "c"), false, {}, "\u2318" "F20"},
    // Repeats and secure input: never a label.
    {"repeat command letter", Layout::us, press(kA, "cr"), false, {}, std::nullopt},
    {"repeat return", Layout::us, press(kReturn, "r"), false, {}, std::nullopt},
    {"secure command letter", Layout::us, press(kA, "c"), true, {}, std::nullopt},
    {"secure return", Layout::us, press(kReturn), true, {}, std::nullopt},
    // Layout missing or giving nothing usable: the US table.
    {"no layout command quote", Layout::none, press(kQuote, "c"), false, {}, "\u2318'"},
    {"no layout command letter", Layout::none, press(kA, "c"), false, {}, "\u2318" "A"},
    {"dead key command", Layout::azerty, press(kLeftBracket, "c"), false, {}, "\u2318["},
    {"command keypad enter", Layout::us, press(kKeypadEnter, "c"), false, {}, std::nullopt},
    {"command keypad enter no layout", Layout::none, press(kKeypadEnter, "c"), false, {}, std::nullopt},
    {"command ISO key", Layout::azerty, press(kIso, "c"), false, {}, "\u2318<"},
    {"command ISO key no layout", Layout::none, press(kIso, "c"), false, {}, std::nullopt},
    // AZERTY: the name follows the layout, not the key's US position.
    {"azerty command US-Q key", Layout::azerty, press(kQ, "c"), false, {}, "\u2318" "A"},
    {"azerty command US-A key", Layout::azerty, press(kA, "c"), false, {}, "\u2318Q"},
    {"azerty shift command 4", Layout::azerty, press(k4, "cs"), false, {}, "\u21E7\u2318'"},
    {"azerty command 2", Layout::azerty, press(k2, "c"), false, {}, "\u2318\u00C9"},
    {"azerty command quote key", Layout::azerty, press(kQuote, "c"), false, {}, "\u2318\u00D9"},
    {"azerty command M key", Layout::azerty, press(kM, "c"), false, {}, "\u2318,"},
    {"azerty letter", Layout::azerty, press(kQ), false, {}, std::nullopt},
    {"azerty option letter typing", Layout::azerty, press(kQ, "o"), false, "\u00E6", std::nullopt},
    {"azerty return", Layout::azerty, press(kReturn), false, {}, "\u21A9"},
    // Upper-casing is the full mapping.
    {"sharp s", Layout::german, press(kMinus, "c"), false, {}, "\u2318SS"},
};

TEST(ShortcutLabel, Rules) {
  for (const Case& c : kCases) {
    const auto layout = layoutOf(c.layout);
    int characterCalls = 0, textCalls = 0;
    const auto got = ShortcutLabel::label(
        c.press, c.secure,
        [&](uint16_t code) -> std::optional<std::string> {
          ++characterCalls;
          return layout ? layout->character(code) : std::nullopt;
        },
        [&] {
          ++textCalls;
          return c.types && ShortcutLabel::isText(*c.types);
        });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(characterCalls, 1) << c.what;
    EXPECT_EQ(textCalls, c.types ? 1 : 0) << c.what;
    // The layout is asked only when neither key table names the key.
    if (ShortcutLabel::specialKey(c.press.keyCode) || ShortcutLabel::functionKey(c.press.keyCode)) {
      EXPECT_EQ(characterCalls, 0) << c.what;
    }
  }
}

TEST(ShortcutLabel, TablesAndText) {
  EXPECT_EQ(ShortcutLabel::specialKeyCount(), 14u);
  EXPECT_EQ(ShortcutLabel::functionKeyCount(), 20u);
  EXPECT_EQ(ShortcutLabel::ansiKeyCount(), 47u);
  EXPECT_EQ(ShortcutLabel::ansiKey(42), "\\");
  EXPECT_EQ(ShortcutLabel::ansiKey(50), "`");
  EXPECT_EQ(ShortcutLabel::ansiKey(10), std::nullopt);   // the ISO key
  EXPECT_EQ(ShortcutLabel::ansiKey(82), std::nullopt);   // keypad 0
  EXPECT_EQ(ShortcutLabel::specialKey(200), std::nullopt);
  EXPECT_EQ(ShortcutLabel::functionKey(64), "F17");

  struct TextCase {
    std::string text;
    bool want;
  };
  const TextCase texts[] = {
      {"a", true},      {"\u00E9", true},  {"ab", true},     {"", false},       {" ", false},      {"\t", false},
      {"\r", false},    {"\x7f", false},   {"\u0085", false}, {"\u00A0", false}, {"\u2003", false}, {"\u3000", false},
      {"a\u200A", false}, {"\uE000", false}, {"\uF8FF", false}, {"\uF900", true},  {"\u200B", true},
  };
  for (const auto& t : texts) EXPECT_EQ(ShortcutLabel::isText(t.text), t.want) << testing::PrintToString(t.text);
}

TEST(KeyboardLayout, FollowsChangesWhileStarted) {
  platform::keyboard::SimKeyboard keyboard;
  KeyboardLayout layout(keyboard);
  keyboard.setLayout(TableLayout::us());
  EXPECT_EQ(layout.character(0), std::nullopt);  // not read before start
  layout.start();
  EXPECT_EQ(layout.character(0), "a");
  EXPECT_EQ(layout.character(76), "\r");
  EXPECT_EQ(keyboard.observerCount(), 1);
  keyboard.setLayout(TableLayout::azerty());
  EXPECT_EQ(layout.character(0), "q");
  EXPECT_EQ(layout.character(33), std::nullopt);
  layout.start();  // a second start registers nothing more
  EXPECT_EQ(keyboard.observerCount(), 1);
  layout.stop();
  EXPECT_EQ(keyboard.observerCount(), 0);
  keyboard.setLayout(TableLayout::us());
  EXPECT_EQ(layout.character(0), "q");  // the last layout stays readable after stop
  keyboard.setLayout(nullptr);
  layout.start();
  EXPECT_EQ(layout.character(0), std::nullopt);
}

}  // namespace
}  // namespace tal::screen

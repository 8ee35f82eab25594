#include "platform/keyboard/key_codes.h"

#include <array>
#include <utility>

namespace platform::keyboard::KeyCodes {

namespace {

// {evdev code, virtual key code}, by evdev code.
constexpr std::pair<uint16_t, uint16_t> kPositions[] = {
    {1, 53},    // Escape
    {2, 18},    {3, 19},   {4, 20},  {5, 21},  {6, 23},  {7, 22},  {8, 26},  {9, 28},  {10, 25}, {11, 29},  // 1 … 0
    {12, 27},   // minus
    {13, 24},   // equal
    {14, 51},   // backspace: Delete
    {15, 48},   // Tab
    {16, 12},   {17, 13},  {18, 14}, {19, 15}, {20, 17}, {21, 16}, {22, 32}, {23, 34}, {24, 31}, {25, 35},  // Q … P
    {26, 33},   {27, 30},  // brackets
    {28, 36},   // Return
    {29, 59},   // left Control
    {30, 0},    {31, 1},   {32, 2},  {33, 3},  {34, 5},  {35, 4},  {36, 38}, {37, 40}, {38, 37},  // A … L
    {39, 41},   {40, 39},  {41, 50},  // semicolon, apostrophe, grave
    {42, 56},   // left Shift
    {43, 42},   // backslash
    {44, 6},    {45, 7},   {46, 8},  {47, 9},  {48, 11}, {49, 45}, {50, 46},  // Z … M
    {51, 43},   {52, 47},  {53, 44},  // comma, period, slash
    {54, 60},   // right Shift
    {55, 67},   // keypad *
    {56, 58},   // left Alt: Option
    {57, 49},   // Space
    {58, 57},   // Caps Lock
    {59, 122},  {60, 120}, {61, 99}, {62, 118}, {63, 96}, {64, 97}, {65, 98}, {66, 100}, {67, 101}, {68, 109},  // F1 … F10
    {69, 71},   // Num Lock: keypad Clear
    {71, 89},   {72, 91},  {73, 92},  // keypad 7 8 9
    {74, 78},   // keypad -
    {75, 86},   {76, 87},  {77, 88},  // keypad 4 5 6
    {78, 69},   // keypad +
    {79, 83},   {80, 84},  {81, 85},  // keypad 1 2 3
    {82, 82},   // keypad 0
    {83, 65},   // keypad .
    {86, 10},   // the ISO key beside left Shift
    {87, 103},  {88, 111},  // F11, F12
    {89, 94},   // JIS underscore
    {92, 104},  // Henkan: Kana
    {94, 102},  // Muhenkan: Eisu
    {95, 95},   // JIS keypad comma
    {96, 76},   // keypad Enter
    {97, 62},   // right Control
    {98, 75},   // keypad /
    {100, 61},  // right Alt: right Option
    {102, 115}, // Home
    {103, 126}, // Up
    {104, 116}, // Page Up
    {105, 123}, // Left
    {106, 124}, // Right
    {107, 119}, // End
    {108, 125}, // Down
    {109, 121}, // Page Down
    {110, 114}, // Insert: Help
    {111, 117}, // Delete: Forward Delete
    {113, 74},  {114, 73}, {115, 72},  // mute, volume down, volume up
    {117, 81},  // keypad =
    {124, 93},  // JIS yen
    {125, 55},  // left Super: Command
    {126, 54},  // right Super: right Command
    {127, 110}, // Menu
    {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90},  // F13 … F20
};

constexpr uint32_t kEvdevOffset = 8;

struct Tables {
  std::array<int32_t, 256> fromX{};
  std::array<int32_t, 128> toX{};
  Tables() {
    fromX.fill(-1);
    toX.fill(-1);
    for (const auto& [evdev, vk] : kPositions) {
      fromX[evdev + kEvdevOffset] = vk;
      toX[vk] = static_cast<int32_t>(evdev + kEvdevOffset);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::optional<uint16_t> fromX(uint32_t xKeycode) {
  if (xKeycode >= 256) return std::nullopt;
  const int32_t vk = tables().fromX[xKeycode];
  if (vk < 0) return std::nullopt;
  return static_cast<uint16_t>(vk);
}

std::optional<uint32_t> toX(uint16_t keyCode) {
  if (keyCode >= 128) return std::nullopt;
  const int32_t x = tables().toX[keyCode];
  if (x < 0) return std::nullopt;
  return static_cast<uint32_t>(x);
}

bool isModifier(uint16_t keyCode) {
  return keyCode >= 54 && keyCode <= 63;
}

}  // namespace platform::keyboard::KeyCodes

#pragma once
// Text helpers the controller protocol and the HTTP reader need: UTF-8 decoding, counting in UTF-16 units (the
// parent's way of counting), cutting at whole scalars or characters, and the few Unicode
// classes (controls, space separators, lower-casing) the readers apply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tal::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes UTF-8; every byte that does not start a well-formed sequence becomes U+FFFD.
std::u32string decodeUTF8(std::string_view text);
void appendUTF8(std::string& out, char32_t scalar);
std::string encodeUTF8(std::u32string_view scalars);
bool isValidUTF8(std::string_view text);
// The text with every ill-formed byte replaced by U+FFFD (unchanged when already valid).
std::string repairUTF8(std::string_view text);

// Text from outside (a window title, an application or device name, a file path, an error) as a
// person's terminal may show it: ill-formed bytes become U+FFFD and every control character (C0, DEL,
// C1) is written out as \t, \n, \r or \xHH, so it can neither drive the terminal nor split a line.
std::string printable(std::string_view text);
// The printable form of the text's leading whole characters, at most maxColumns terminal columns wide
// as printed (displayWidth), for a column of that width; an escape is never cut.
std::string printablePrefix(std::string_view text, size_t maxColumns);
// How many columns a terminal gives printable text: a user-perceived character is as wide as its
// widest scalar, East Asian wide and full-width letters and emoji 2, combining marks and other
// zero-width characters 0, everything else 1. (Controls, which printable text has none of, count 0.)
size_t displayWidth(std::string_view text);

// Length in UTF-16 code units (ill-formed bytes count one unit each).
size_t utf16Length(std::string_view text);
// The longest prefix of whole scalars whose UTF-16 length is at most max.
std::string truncateUTF16(std::string_view text, int64_t max);
// The longest prefix of whole user-perceived characters (extended grapheme clusters) whose
// UTF-8 length is at most maxBytes.
std::string truncateUTF8(std::string_view text, int64_t maxBytes);
// The longest prefix of at most maxBytes bytes that ends on a scalar boundary.
std::string_view cutAtScalarBoundary(std::string_view text, size_t maxBytes);
// The first n user-perceived characters.
std::string prefixCharacters(std::string_view text, size_t n);
// The text's user-perceived characters, in order.
std::vector<std::string_view> splitCharacters(std::string_view text);

bool isControl(char32_t c);  // general category Cc
// Unicode space separators (Zs) and the tab: the set a blank line or a TXT value is trimmed of.
bool isSpaceOrTab(char32_t c);
// The same plus line breaks (U+000A to U+000D, U+0085, U+2028, U+2029).
bool isSpaceTabOrNewline(char32_t c);

std::string trimSpacesAndTabs(std::string_view text);
std::string trimSpacesTabsAndNewlines(std::string_view text);
// Full Unicode lower-casing, scalar by scalar, without locale.
std::string lowercased(std::string_view text);
// Full Unicode upper-casing without locale: the unconditional special cases too (ß gives SS).
std::string uppercased(std::string_view text);

}  // namespace tal::base

#include "base/unicode.h"

#include <utf8proc.h>

#include <algorithm>

namespace tal::base {
namespace {

// The length of the maximal subpart of an ill-formed sequence at text[i]: a lead byte and
// the continuation bytes that still fit it. It becomes one U+FFFD, as text decoders do.
size_t illFormedLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  if (i + k < text.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
    ++k;
    while (k < need && i + k < text.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
  }
  return std::min(k, need - 1);
}

// Decodes one scalar at text[i]; returns its byte length (for an ill-formed sequence, the
// length of its maximal subpart, which yields U+FFFD).
size_t decodeOne(std::string_view text, size_t i, char32_t& out) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) {
    out = kReplacementCharacter;
    return illFormedLength(text, i);
  }
  out = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

template <typename Pred>
std::string trimWith(std::string_view text, Pred pred) {
  const std::u32string s = decodeUTF8(text);
  size_t b = 0;
  size_t e = s.size();
  while (b < e && pred(s[b])) ++b;
  while (e > b && pred(s[e - 1])) --e;
  if (b == 0 && e == s.size() && isValidUTF8(text)) return std::string(text);
  return encodeUTF8(std::u32string_view(s).substr(b, e - b));
}

}  // namespace

std::u32string decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += decodeOne(text, i, c);
    out.push_back(c);
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string encodeUTF8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) appendUTF8(out, c);
  return out;
}

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string repairUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  return encodeUTF8(decodeUTF8(text));
}

namespace {

void appendPrintable(std::string& out, char32_t c) {
  if (!isControl(c)) {
    appendUTF8(out, c);
    return;
  }
  if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c == U'\r') {
    out += "\\r";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decodeUTF8(text)) appendPrintable(out, c);
  return out;
}

size_t utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += decodeOne(text, i, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string truncateUTF16(std::string_view text, int64_t max) {
  if (static_cast<int64_t>(utf16Length(text)) <= max) return std::string(text);
  if (max <= 0) return {};
  int64_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const size_t n = decodeOne(text, i, c);
    const int64_t w = c > 0xFFFF ? 2 : 1;
    if (units + w > max) break;
    units += w;
    i += n;
  }
  return std::string(text.substr(0, i));
}

namespace {

// Calls `atBoundary(offset)` at the start of every extended grapheme cluster, in order, until it
// answers false. Gives whether the walk reached the end of the text.
template <typename F>
bool forEachClusterStart(std::string_view text, F&& atBoundary) {
  size_t i = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool first = true;
  while (i < text.size()) {
    char32_t c;
    const size_t n = decodeOne(text, i, c);
    const bool boundary = first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                                    static_cast<utf8proc_int32_t>(c), &state);
    if (boundary && !atBoundary(i)) return false;
    first = false;
    prev = c;
    i += n;
  }
  return true;
}

}  // namespace

std::string truncateUTF8(std::string_view text, int64_t maxBytes) {
  if (static_cast<int64_t>(text.size()) <= maxBytes) return std::string(text);
  if (maxBytes <= 0) return {};
  // Keep whole clusters while they fit.
  size_t kept = 0;
  forEachClusterStart(text, [&](size_t offset) {
    if (offset > static_cast<size_t>(maxBytes)) return false;
    kept = offset;
    return true;
  });
  return std::string(text.substr(0, kept));
}

std::string_view cutAtScalarBoundary(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off over continuation bytes, then drop a lead byte whose sequence would not fit.
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return text.substr(0, end);
}

std::string prefixCharacters(std::string_view text, size_t n) {
  size_t count = 0;
  size_t end = text.size();
  forEachClusterStart(text, [&](size_t offset) {
    if (count == n) {
      end = offset;
      return false;
    }
    ++count;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::vector<std::string_view> splitCharacters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  forEachClusterStart(text, [&](size_t offset) {
    if (offset > start) out.push_back(text.substr(start, offset - start));
    start = offset;
    return true;
  });
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string printablePrefix(std::string_view text, size_t maxColumns) {
  // Measured as printed: an escape is as wide as its letters, and a combining mark that followed a
  // control (a character of its own) joins the escape's last letter, adding nothing. The walk stops
  // at the first character that does not fit, however long the text.
  const std::string valid = repairUTF8(text);
  std::string out;
  size_t columns = 0;
  size_t start = 0;
  const auto take = [&](size_t end) {
    const std::string piece = printable(std::string_view(valid).substr(start, end - start));
    const size_t width = displayWidth(piece);
    if (columns + width > maxColumns) return false;
    out += piece;
    columns += width;
    start = end;
    return true;
  };
  if (forEachClusterStart(valid, [&](size_t offset) { return offset == 0 || take(offset); }) && start < valid.size()) {
    take(valid.size());
  }
  return out;
}

size_t displayWidth(std::string_view text) {
  size_t columns = 0;
  for (const std::string_view character : splitCharacters(text)) {
    int widest = 0;
    for (char32_t c : decodeUTF8(character)) {
      if (!isControl(c)) widest = std::max(widest, utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)));
    }
    columns += static_cast<size_t>(widest);
  }
  return columns;
}

bool isControl(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool isSpaceOrTab(char32_t c) {
  if (c == U'\t') return true;
  if (c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool isSpaceTabOrNewline(char32_t c) {
  return isSpaceOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimSpacesAndTabs(std::string_view text) {
  return trimWith(text, isSpaceOrTab);
}

std::string trimSpacesTabsAndNewlines(std::string_view text) {
  return trimWith(text, isSpaceTabOrNewline);
}

std::string lowercased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decodeUTF8(text)) {
    if (c == 0x0130) {  // the one unconditional lower-casing to two scalars
      appendUTF8(out, U'i');
      appendUTF8(out, 0x0307);
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

namespace {

// The upper-casings that give more than one scalar (the unconditional ones of Unicode's special
// casing); every other scalar maps to one.
std::u32string_view specialUpper(char32_t c) {
  struct Entry {
    char32_t from;
    std::u32string_view to;
  };
  static constexpr Entry kTable[] = {
      {0x00DF, U"SS"},
      {0x0149, U"\u02BCN"},
      {0x01F0, U"J\u030C"},
      {0x0390, U"\u0399\u0308\u0301"},
      {0x03B0, U"\u03A5\u0308\u0301"},
      {0x0587, U"\u0535\u0552"},
      {0x1E96, U"H\u0331"},
      {0x1E97, U"T\u0308"},
      {0x1E98, U"W\u030A"},
      {0x1E99, U"Y\u030A"},
      {0x1E9A, U"A\u02BE"},
      {0x1F50, U"\u03A5\u0313"},
      {0x1F52, U"\u03A5\u0313\u0300"},
      {0x1F54, U"\u03A5\u0313\u0301"},
      {0x1F56, U"\u03A5\u0313\u0342"},
      {0x1FB2, U"\u1FBA\u0399"},
      {0x1FB3, U"\u0391\u0399"},
      {0x1FB4, U"\u0386\u0399"},
      {0x1FB6, U"\u0391\u0342"},
      {0x1FB7, U"\u0391\u0342\u0399"},
      {0x1FBC, U"\u0391\u0399"},
      {0x1FC2, U"\u1FCA\u0399"},
      {0x1FC3, U"\u0397\u0399"},
      {0x1FC4, U"\u0389\u0399"},
      {0x1FC6, U"\u0397\u0342"},
      {0x1FC7, U"\u0397\u0342\u0399"},
      {0x1FCC, U"\u0397\u0399"},
      {0x1FD2, U"\u0399\u0308\u0300"},
      {0x1FD3, U"\u0399\u0308\u0301"},
      {0x1FD6, U"\u0399\u0342"},
      {0x1FD7, U"\u0399\u0308\u0342"},
      {0x1FE2, U"\u03A5\u0308\u0300"},
      {0x1FE3, U"\u03A5\u0308\u0301"},
      {0x1FE4, U"\u03A1\u0313"},
      {0x1FE6, U"\u03A5\u0342"},
      {0x1FE7, U"\u03A5\u0308\u0342"},
      {0x1FF2, U"\u1FFA\u0399"},
      {0x1FF3, U"\u03A9\u0399"},
      {0x1FF4, U"\u038F\u0399"},
      {0x1FF6, U"\u03A9\u0342"},
      {0x1FF7, U"\u03A9\u0342\u0399"},
      {0x1FFC, U"\u03A9\u0399"},
      {0xFB00, U"FF"},
      {0xFB01, U"FI"},
      {0xFB02, U"FL"},
      {0xFB03, U"FFI"},
      {0xFB04, U"FFL"},
      {0xFB05, U"ST"},
      {0xFB06, U"ST"},
      {0xFB13, U"\u0544\u0546"},
      {0xFB14, U"\u0544\u0535"},
      {0xFB15, U"\u0544\u053B"},
      {0xFB16, U"\u054E\u0546"},
      {0xFB17, U"\u0544\u053D"},
  };
  for (const auto& e : kTable) {
    if (e.from == c) return e.to;
  }
  return {};
}

}  // namespace

std::string uppercased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decodeUTF8(text)) {
    // Greek letters with a breathing and iota subscript: the capital with the breathing, then IOTA.
    if (c >= 0x1F80 && c <= 0x1FAF) {
      const char32_t base = (c < 0x1F90 ? 0x1F08 : c < 0x1FA0 ? 0x1F28 : 0x1F68) + (c & 0x7);
      appendUTF8(out, base);
      appendUTF8(out, 0x0399);
      continue;
    }
    if (const auto special = specialUpper(c); !special.empty()) {
      for (char32_t s : special) appendUTF8(out, s);
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace tal::base

#include "screen/focus/pin_text.h"

#include <utf8proc.h>

#include <algorithm>

namespace tal::screen {

std::string PinTextFailure::description() const {
  if (const auto* own = std::get_if<PinTextError>(&error)) return own->description();
  return std::get<platform::text::RecognizerError>(error).description();
}

namespace {

// White space and line breaks: the separators (Zs, Zl, Zp), tab, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(utf8proc_int32_t cp) {
  if (cp == 0x09 || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85) return true;
  const auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string trim(const std::string& s) {
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto size = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t pos = 0, begin = -1, end = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(data + pos, size - pos, &cp);
    if (n <= 0) n = 1, cp = 0xFFFD;
    if (!isWhitespaceOrNewline(cp)) {
      if (begin < 0) begin = pos;
      end = pos + n;
    }
    pos += n;
  }
  if (begin < 0) return {};
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Byte offsets just after each extended grapheme cluster, stopping once `limit` are counted.
std::vector<size_t> graphemeEnds(const std::string& s, size_t limit) {
  std::vector<size_t> ends;
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto size = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_int32_t previous = -1, state = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(data + pos, size - pos, &cp);
    if (n <= 0) n = 1, cp = 0xFFFD;
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      ends.push_back(static_cast<size_t>(pos));
      if (ends.size() >= limit) return ends;
    }
    previous = cp;
    pos += n;
  }
  if (previous >= 0) ends.push_back(static_cast<size_t>(size));
  return ends;
}

size_t characterCount(const std::string& s, size_t limit) {
  return graphemeEnds(s, limit).size();
}

double midpoint(const PinText::Line& l) {
  return l.box.y + l.box.height / 2;
}

}  // namespace

std::string PinText::join(std::vector<Line> lines) {
  for (auto& l : lines) l.text = trim(l.text);
  std::erase_if(lines, [](const Line& l) { return l.text.empty(); });
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return midpoint(a) > midpoint(b); });

  std::vector<std::vector<Line>> rows;
  for (auto& l : lines) {
    if (!rows.empty()) {
      const double difference = midpoint(rows.back().front()) - midpoint(l);
      if (difference <= 0.01) {  // false for NaN: a new row
        rows.back().push_back(std::move(l));
        continue;
      }
    }
    rows.push_back({std::move(l)});
  }

  std::string result;
  size_t resultCharacters = 0;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(), [](const Line& a, const Line& b) { return a.box.x < b.box.x; });
    for (const auto& l : row) {
      // A line feed never joins a grapheme cluster, so counts add up.
      const size_t lineCharacters = characterCount(l.text, kMaxCharacters + 1);
      const size_t candidate = result.empty() ? lineCharacters : resultCharacters + 1 + lineCharacters;
      if (candidate > kMaxCharacters) {
        if (result.empty()) return l.text.substr(0, graphemeEnds(l.text, kMaxCharacters).back());
        return result;
      }
      if (!result.empty()) result += '\n';
      result += l.text;
      resultCharacters = candidate;
    }
  }
  return result;
}

std::expected<std::string, PinTextFailure> PinText::recognize(const std::string& path,
                                                              platform::text::TextRecognizer& recognizer) {
  const auto image = recognizer.loadImage(path);
  if (!image) return std::unexpected(PinTextFailure{PinTextError{}});
  auto recognized = recognizer.recognize(*image);
  if (!recognized) return std::unexpected(PinTextFailure{std::move(recognized.error())});
  std::vector<Line> lines;
  lines.reserve(recognized->size());
  for (auto& r : *recognized) lines.push_back(Line{std::move(r.text), r.box});
  return join(std::move(lines));
}

FocusObject PinText::line(const std::string& text) {
  return FocusObject{{"text", text}};
}

}  // namespace tal::screen

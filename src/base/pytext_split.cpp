// Text cut into lines and fields.
#include <string>
#include <string_view>
#include <vector>

#include "base/pytext.hpp"

namespace tarvo::pytext {

// Cuts text in left-to-right passes over its bytes, which is enough for ASCII separators since
// they never occur inside a multi-byte UTF-8 character. universal_newlines() and split_stripped()
// build new strings; the others return views into the caller's text, which must outlive them.
// Where "\r\n" counts as one line end, the code looks one byte past the "\r" and consumes both, so
// a pair never yields an extra line.
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string_view> split_lines_keepends(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    // Steps onto the "\n" so that the cut falls after the pair: "a\r\nb" gives "a\r\n" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> splitlines(std::string_view text) {
  // Length of the line end at i (0 when none).
  auto line_end = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
    // U+0085 is C2 85 in UTF-8, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The length is
    // tested before each look ahead, so a text cut short inside such a sequence is not read past
    // its end.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
  };
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t end = line_end(i);
    if (end == 0) {
      ++i;
      continue;
    }
    // The end itself is left out, and adjacent ends give an empty line: "a\n\nb" becomes "a", ""
    // and "b".
    lines.push_back(text.substr(start, i - start));
    i += end;
    start = i;
  }
  // After a final line end start equals the size, so no empty last line is added.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  };
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing white space leaves i equal to start at the end of the text, which must not become
    // an empty field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  // The exit is the failed find, not the end of the text: for "a," the last round starts at from =
  // 2, finds nothing and adds the empty field after the separator.
  for (size_t from = 0;;) {
    size_t at = text.find(sep, from);
    fields.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return fields;
    from = at + 1;
  }
}

std::vector<std::string> split_stripped(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size after a trailing separator, giving an empty piece that is dropped.
  // The last piece sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    // strip() uses is_space(), so Unicode white space goes too; "a, ,b" gives "a" and "b".
    std::string item = strip(text.substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

}  // namespace tarvo::pytext

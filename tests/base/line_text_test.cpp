// Which characters end or rewrite a line of a file the panel writes.
#include "base/line_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> on_a_line;  // what line_breaker names
  std::optional<std::string> free_text;  // what stray_control names
};

TEST(LineTextTest, EachCharacterThatEndsOrRewritesALineIsNamed) {
  const std::vector<Case> cases = {
      {"127.0.0.1 1194", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"Ünïcödé ✓ 名前", std::nullopt, std::nullopt},
      {"a\nscript-security 2", "a line feed", std::nullopt},
      {"a\rb", "a carriage return", std::nullopt},
      {"a\tb", "a tab", std::nullopt},
      {std::string("a\0b", 3), "a NUL", "a NUL"},
      {"a\x1b[2Jb", "the control character U+001B", "the control character U+001B"},
      {"a\x7f", "the control character U+007F", "the control character U+007F"},
      {"a\xc2\x85z", "the control character U+0085", "the control character U+0085"},
      {"a\xe2\x80\xa8z", "a line separator (U+2028)", "a line separator (U+2028)"},
      {"a\xe2\x80\xa9z", "a paragraph separator (U+2029)", "a paragraph separator (U+2029)"},
      // Bytes that are not UTF-8 are another rule's concern; a cut sequence hides nothing.
      {"a\xc2", std::nullopt, std::nullopt},
      {"\xff\xfe", std::nullopt, std::nullopt},
      {"\xe2\x80\nz", "a line feed", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_text::line_breaker(c.text), c.on_a_line) << c.text;
    EXPECT_EQ(line_text::breaks_line(c.text), c.on_a_line.has_value()) << c.text;
    EXPECT_EQ(line_text::stray_control(c.text), c.free_text) << c.text;
  }
}

}  // namespace
}  // namespace tarvo

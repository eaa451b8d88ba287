#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::regex {
namespace {

TEST(Regex, PythonMatchFunctions) {
  Regex date(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  // \d takes the decimal digits of every script, as Python's re does on text.
  auto m = date.match("۲۰۲۴-۰۳-۲۰ 12:00");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "۲۰۲۴");
  EXPECT_FALSE(date.fullmatch("2024-03-20 12:00"));
  EXPECT_TRUE(date.fullmatch("2024-3-2"));
  EXPECT_FALSE(date.match("x2024-03-20"));
  auto s = date.search("x2024-03-20");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start, 1u);
  EXPECT_EQ(s->end, 11u);
  // An optional group that took no part is absent, not empty.
  auto opt = Regex("(a)|(b)").fullmatch("b");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has(1));
  EXPECT_TRUE(opt->has(2));
  EXPECT_TRUE(Regex("abc", IGNORECASE).fullmatch("ABC"));
}

TEST(Regex, SubAndFindAllStepOverEmptyMatches) {
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.sub("a1b22c", [](const Match& m) { return "<" + std::string(m.group()) + ">"; }),
            "a<1>b<22>c");
  // Like Python's re.sub('x*', '-', 'aé'): an empty match at every character boundary.
  EXPECT_EQ(Regex("x*").sub("aé", [](const Match&) { return "-"; }), "-a-é-");
  EXPECT_EQ(Regex("x*").find_all("aé").size(), 3u);
}

TEST(Regex, ErrorsAreExceptions) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

// Text from outside may hold bytes that UTF-8 never holds: no search over it throws, no match
// takes in a bad byte, and no such subject ever matches whole (a safe-name check says no).
TEST(Regex, TextThatIsNotUtf8IsMatchedSafely) {
  const std::string bad_name = "ev9\xff\xfe\xc0\xaf";
  const std::string lone = "\x9b";
  // A match from the start (like a full match) is never found in such a subject; a search
  // finds its match in the valid text around the bad bytes.
  struct Case {
    const char* pattern;
    std::string subject;
    const char* found;  // the first search's match, nullptr for none
  } cases[] = {
      {R"([\w.-]+)", bad_name, "ev9"},
      {R"([\w.-]+)", lone, nullptr},
      {R"([a-z]*)", "\xff", ""},  // an empty match before the bad byte
      {R"(abc)", std::string("\xff") + "abc", "abc"},
      {R"([a-z]*)", "abc\xff", "abc"},
      {R"((?s).*)", std::string("a\x9b") + "b", "a"},
      {R"(\w+$)", std::string("ab\xff") + "cd", "cd"},
      {R"(é+)", "é\xc3", "é"},  // a character cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.subject);
    Regex re(c.pattern);
    EXPECT_FALSE(re.fullmatch(c.subject));
    EXPECT_FALSE(regex::fullmatch(c.pattern, c.subject));
    EXPECT_FALSE(re.match(c.subject));
    auto found = re.search(c.subject);
    ASSERT_EQ(found.has_value(), c.found != nullptr);
    if (found) {
      EXPECT_EQ(found->group(), c.found);
    }
  }
  // Every match stays within valid text, and sub() keeps the bad bytes as they were.
  Regex letters("[a-z]+");
  std::vector<std::string> parts;
  const std::string fragments = std::string("ab\xff") + "cd\xfe\xfe" + "e";
  for (const Match& m : letters.find_all(fragments)) parts.emplace_back(m.group());
  EXPECT_EQ(parts, (std::vector<std::string>{"ab", "cd", "e"}));
  EXPECT_EQ(Regex("x*").sub("a\xff", [](const Match&) { return "-"; }), "-a-\xff-");
  EXPECT_EQ(
      letters.sub(fragments, [](const Match& m) { return "<" + std::string(m.group()) + ">"; }),
      "<ab>\xff<cd>\xfe\xfe<e>");
  // Valid text is matched as before; bytes mode sees every byte.
  EXPECT_TRUE(Regex(R"([\w.-]+)").fullmatch("mehr-ناز"));
  EXPECT_TRUE(Regex(R"(\d+)").match("12 ab"));
  EXPECT_TRUE(Regex(R"(\xffa)", BYTES).fullmatch(std::string("\xff") + "a"));
}

}  // namespace
}  // namespace tarvo::regex

#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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
  // Text that is not UTF-8 cannot be searched in Unicode mode, but can be as bytes.
  EXPECT_THROW(Regex("a").search("\xff"
                                 "a"),
               std::runtime_error);
  EXPECT_TRUE(Regex("a", BYTES)
                  .search("\xff"
                          "a"));
}

}  // namespace
}  // namespace tarvo::regex

#include "base/pytext.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo::pytext {
namespace {

TEST(FloatRepr, MatchesPython) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10.0, "10.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
}

TEST(NumberText, IntegralValuesHaveNoFraction) {
  EXPECT_EQ(number_text(30), "30");
  EXPECT_EQ(number_text(2.5), "2.5");
  EXPECT_EQ(number_text(0.25), "0.25");
}

}  // namespace
}  // namespace tarvo::pytext

// The field lines that the node scripts print.
#include "provisioning/node_checks.hpp"

#include <gtest/gtest.h>

namespace tarvo::provision {
namespace {

TEST(NodeFieldsTest, OnlyMarkedLinesWithAnEqualsSignCount) {
  Fields fields = parse_node_fields(
      "noise\nTRVPKG|a=b=c\nTRVPKG|novalue\n  TRVPKG|indented=1\nTRVPKG| before =  x y \r\n"
      "TRVPKG|after=\nTRVPKG|a=later\rTRVPKG|last=\xff");
  EXPECT_EQ(fields,
            (Fields{{"a", "later"}, {"after", ""}, {"before", "x y"}, {"last", "\xef\xbf\xbd"}}));
  EXPECT_EQ(parse_node_fields("TRVPKG|a=b=c"), (Fields{{"a", "b=c"}}));
  EXPECT_TRUE(parse_node_fields("").empty());
}

}  // namespace
}  // namespace tarvo::provision

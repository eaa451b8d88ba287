// Reading a request spool piece by piece, from memory and from its temporary file.
#include "http/spool.hpp"

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

TEST(SpoolTest, ReadsAtAnOffsetFromMemoryAndFromItsFile) {
  tarvo::testing::TempRoot root;
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{4}}) {
    Spool spool(limit, root.path("/"));
    spool.append("0123456789");
    EXPECT_EQ(spool.in_file(), limit == 4);
    char out[8] = {};
    EXPECT_EQ(spool.read_at(3, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "3456");
    EXPECT_EQ(spool.read_at(8, out, 8), 2u);
    EXPECT_EQ(std::string(out, 2), "89");
    EXPECT_EQ(spool.read_at(10, out, 8), 0u);
  }
}

}  // namespace
}  // namespace tarvo::http

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "backup/restore/merge/batches.hpp"
#include "backup/restore/merge/key_set.hpp"

namespace tarvo::backup {
namespace {

using Key = std::tuple<std::string, std::optional<std::string>, std::optional<db::DateTime>>;

std::string encoded(const Key& key) {
  return encoded_entry_key(key);
}

TEST(EntryKeys, EqualExactlyWhenEveryPartIsEqual) {
  const db::DateTime t{2025, 1, 2, 3, 4, 5, 0};
  db::DateTime later = t;
  later.microsecond = 1;
  const Key base{"ab", "c", t};
  EXPECT_EQ(encoded(base), encoded(Key{"ab", "c", t}));
  // Parts that differ, or only where one part ends and the next begins.
  const Key others[] = {
      {"a", "bc", t},     {"ab", std::nullopt, t},   {"ab", "", t},
      {"ab", "c", later}, {"ab", "c", std::nullopt}, {std::string("ab\0", 3), "c", t},
  };
  for (const Key& other : others) EXPECT_NE(encoded(base), encoded(other));
  EXPECT_NE(encoded(Key{"", std::nullopt, t}), encoded(Key{"", "", t}));
  // References to the parts give the key of the parts themselves.
  const std::string name = "ab";
  const std::optional<std::string> details = "c";
  const std::optional<db::DateTime> at = t;
  std::string kept = "left over";
  encode_entry_key(kept, std::tie(name, details, at));
  EXPECT_EQ(kept, encoded(base));
}

TEST(EntryKeys, SetHoldsEachKeyOnceThroughItsGrowth) {
  KeySet set;
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(""));
  EXPECT_FALSE(set.insert(""));
  // Keys that are prefixes of one another, with zero bytes, many times the first table's size.
  for (int i = 0; i < 20000; ++i) {
    std::string key = std::string(static_cast<size_t>(i % 7), '\0') + std::to_string(i);
    ASSERT_TRUE(set.insert(key)) << i;
    ASSERT_FALSE(set.insert(key)) << i;
  }
  EXPECT_EQ(set.size(), 20001u);
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(set.contains(std::string(static_cast<size_t>(i % 7), '\0') + std::to_string(i)));
  }
  EXPECT_FALSE(set.contains("1"));  // only with the zero byte before it
  EXPECT_FALSE(set.contains(std::string(1, '\0')));

  KeySet reserved;
  reserved.reserve(100);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(reserved.insert(std::to_string(i)));
  EXPECT_EQ(reserved.size(), 300u);
  EXPECT_TRUE(reserved.contains("299"));
}

}  // namespace
}  // namespace tarvo::backup

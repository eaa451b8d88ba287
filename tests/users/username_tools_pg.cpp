// User name rules, free variants and bulk names, read from the user table of both engines.
#include "users/username_tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "users/cleanup_names.hpp"

namespace tarvo::users {
namespace username_tools_pg {
namespace {

using Names = std::vector<std::string>;

// The message validate_username_format gives, "" for a valid name.
std::string refusal(const std::optional<std::string>& name) {
  try {
    validate_username_format(name);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// The rule is the one the creation applies, without its dots: every name that passes it can be
// created.
TEST(ValidateUsernameFormat, LengthFirstThenCharactersThenTheFirstOne) {
  const std::string length = USERNAME_LENGTH_MESSAGE;
  const std::string chars = USERNAME_CHARACTERS_MESSAGE;
  const std::string hyphen = USERNAME_HYPHEN_MESSAGE;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"alice", ""},
      {"A-z_09", ""},
      {"x-", ""},
      {"-x", hyphen},
      {"-", hyphen},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), length},
      {std::string(80, 'a'), length},
      {std::string(32, 'a') + " " + std::string(32, 'b'), length},
      {std::string(63, 'a') + "é", chars},  // 64 characters, one outside ASCII
      {std::string(64, 'a') + "é", length},
      {"", chars},
      {std::nullopt, chars},
      {"al ice", chars},
      {"al.ice", chars},
      {"al@ice", chars},
      {"alicé", chars},
      {"alice\n", chars},
      {"٣", chars},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(refusal(name), expected) << name.value_or("<null>");
    if (expected.empty()) {
      EXPECT_TRUE(core::is_safe_username(name)) << *name;
    }
  }
}

class UsernameToolsTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
  }
  void store(const Names& names) {
    db::UnitOfWork uow(database());
    for (const std::string& name : names) {
      core::User row;
      row.username = name;
      core::users().insert(uow, row);
    }
    uow.commit();
  }
  Names bulk(int64_t count, std::optional<std::string> prefix) {
    db::UnitOfWork uow(database());
    return generate_bulk_usernames(uow, count, prefix);
  }
};

TEST_P(UsernameToolsTest, FreeVariantOfATakenName) {
  store({"alice", "Bob", std::string(79, 'z')});
  db::UnitOfWork uow(database());
  EXPECT_EQ(resolve_available_username(uow, "carol"), std::make_pair(std::string("carol"), false));
  EXPECT_EQ(resolve_available_username(uow, "bob"), std::make_pair(std::string("bob"), false));
  regex::Regex three_digits("alice[1-9][0-9]{2}");
  for (int i = 0; i < 20; ++i) {
    auto [name, changed] = resolve_available_username(uow, "alice");
    EXPECT_TRUE(changed);
    EXPECT_TRUE(three_digits.fullmatch(name)) << name;
  }
  // Nothing shortens a long name.
  auto [long_name, changed] = resolve_available_username(uow, std::string(79, 'z'));
  EXPECT_TRUE(changed);
  EXPECT_EQ(long_name.size(), 82u);
}

TEST_P(UsernameToolsTest, AllThreeDigitVariantsTakenGivesSixHexDigits) {
  Names taken{"dave"};
  for (int n = 100; n <= 999; ++n) taken.push_back("dave" + std::to_string(n));
  store(taken);
  db::UnitOfWork uow(database());
  auto [name, changed] = resolve_available_username(uow, "dave");
  EXPECT_TRUE(changed);
  EXPECT_TRUE(regex::fullmatch("dave[0-9a-f]{6}", name)) << name;
}

TEST_P(UsernameToolsTest, SequentialNamesCountOnFromTheHighest) {
  store({"vpn001", "vpn002", "vpn010", "team2005", "seq999", "zz7", "zz0005", "ZZ050", "zzx5",
         "zz5a", "Zz900"});
  EXPECT_EQ(bulk(3, "vpn"), (Names{"vpn011", "vpn012", "vpn013"}));
  EXPECT_EQ(bulk(2, "team2"), (Names{"team2006", "team2007"}));
  EXPECT_EQ(bulk(1, "seq"), (Names{"seq1000"}));
  // vpn7 and vpn0005 count; other letter case, letters after the prefix or after the digits
  // do not.
  EXPECT_EQ(bulk(1, "zz"), (Names{"zz008"}));
  EXPECT_EQ(bulk(2, "  new \t"), (Names{"new001", "new002"}));
  EXPECT_EQ(bulk(0, "vpn"), Names{});
}

TEST_P(UsernameToolsTest, SequentialNamesSkipTakenOnesAndReadLongNumbers) {
  store({"gap001", "gap003", "gap_wild", "g_p900", "big99999999999999999999999"});
  // gap002 is free, gap003 taken: the count goes on past it.
  EXPECT_EQ(bulk(1, "gap"), (Names{"gap004"}));
  // "_" of the prefix is a LIKE wildcard, yet only names that begin with the prefix itself
  // count: g_p900 does, gap003 does not.
  EXPECT_EQ(bulk(2, "g_p"), (Names{"g_p901", "g_p902"}));
  EXPECT_EQ(bulk(1, "big"), (Names{"big100000000000000000000000"}));
  // The longest prefix leaves room for three digits; a number that grows past them would make
  // a name longer than the limit, and no name is given.
  std::string prefix(61, 'p');
  EXPECT_EQ(bulk(1, prefix), (Names{prefix + "001"}));
  store({prefix + "999"});
  try {
    bulk(1, prefix);
    ADD_FAILURE() << "a name of 65 characters";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), PREFIX_LENGTH_MESSAGE);
  }
}

TEST_P(UsernameToolsTest, NamesUnderCleanUpCountAsTakenUntilReleased) {
  store({"vpn001"});
  CleanupNameHold next("vpn002");
  {
    CleanupNameHold alice("alice");
    CleanupNameHold twice("alice");
    db::UnitOfWork uow(database());
    EXPECT_TRUE(username_taken(uow, "alice"));
    EXPECT_FALSE(username_taken(uow, "Alice"));
    EXPECT_TRUE(resolve_available_username(uow, "alice").second);
    EXPECT_EQ(bulk(2, "vpn"), (Names{"vpn003", "vpn004"}));
    alice.release();
    EXPECT_TRUE(username_taken(uow, "alice"));  // the second hold still keeps it
  }
  db::UnitOfWork uow(database());
  EXPECT_FALSE(username_taken(uow, "alice"));
  EXPECT_FALSE(resolve_available_username(uow, "alice").second);
  next.release();
  EXPECT_EQ(bulk(1, "vpn"), (Names{"vpn002"}));
}

TEST_P(UsernameToolsTest, PrefixRuleComesBeforeTheDatabase) {
  const std::pair<std::string, const char*> cases[] = {
      {"   ", PREFIX_CHARACTERS_MESSAGE},
      {"a.b", PREFIX_CHARACTERS_MESSAGE},
      {"a b", PREFIX_CHARACTERS_MESSAGE},
      {"ä", PREFIX_CHARACTERS_MESSAGE},
      {"x\ny", PREFIX_CHARACTERS_MESSAGE},
      {"-vpn", PREFIX_HYPHEN_MESSAGE},
      {std::string(62, 'p'), PREFIX_LENGTH_MESSAGE},
  };
  for (const auto& [prefix, message] : cases) {
    try {
      bulk(0, prefix);
      ADD_FAILURE() << "accepted: " << prefix;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message) << prefix;
    }
  }
  // The table is not read before the prefix is tested.
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "DROP TABLE user_hwid");
    db::execute(uow, "DROP TABLE " + db::quote_identifier("user"));
    uow.commit();
  }
  EXPECT_THROW(bulk(1, "a.b"), std::invalid_argument);
  EXPECT_THROW(bulk(0, "ok"), std::exception);  // the names are still read, and fail here
}

TEST_P(UsernameToolsTest, RandomNamesWithoutAPrefix) {
  store({"alice"});
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Names names = bulk(3, none);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
      EXPECT_TRUE(regex::fullmatch("user[A-Za-z0-9]{6}", name)) << name;
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
  }
  EXPECT_EQ(bulk(-1, std::nullopt), Names{});
}

TARVO_ON_BOTH_ENGINES(UsernameToolsTest);

}  // namespace
}  // namespace username_tools_pg
}  // namespace tarvo::users

#include "core/safe_names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvo::core {
namespace {

TEST(SafeNames, UserNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"alice", true},
      {"Bob.smith2", true},
      {"a_b-c", true},
      {"a-", true},
      {"-rf", false},
      {"-", false},
      {"--", false},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"...", true},
      {".hidden", true},
      {".", false},
      {"..", false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a:b", false},
      {"a@b", false},
      {"caf\xc3\xa9", false},
      {"alice\n", false},
      {" alice", false},
      // Bytes that UTF-8 never holds, before, inside and after safe characters.
      {"ev9\xff\xfe\xc0\xaf", false},
      {"\x9b", false},
      {"\xff"
       "alice",
       false},
      {"alice\xff", false},
      {"ali\xc0\xaf"
       "ce",
       false},
      {std::string(63, 'x') + "\xc3", false},  // a character cut short
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_username(c.name), c.safe) << c.name;
  EXPECT_FALSE(is_safe_username(std::optional<std::string>()));
}

// Each refused name gets the reason of the rule that refuses it; a safe name gets none.
TEST(SafeNames, UserNameRefusalsSayWhy) {
  const std::string chars =
      "Invalid username. Only letters, numbers, dot, underscore and hyphen are allowed.";
  const std::string length = "Invalid username: at most 64 characters are allowed.";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"alice", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {std::string(65, 'x'), length},
      {std::string(80, 'x'), length},
      {std::string(70, ' '), length},
      {std::string(63, 'x') + "\xc3\xa9", chars},  // 64 characters, one outside ASCII
      {"a b", chars},
      {"caf\xc3\xa9", chars},
      {"ev9\xff\xfe\xc0\xaf", chars},
      {"\x9b", chars},
      {"-rf", "Invalid username: it must not start with a hyphen."},
      {"-", "Invalid username: it must not start with a hyphen."},
      {".", "Invalid username: . and .. are not names."},
      {"..", "Invalid username: . and .. are not names."},
      {"", "Invalid username: a name is required."},
  };
  for (const auto& [name, reason] : cases) {
    EXPECT_EQ(unsafe_username_reason(name), reason) << name;
    EXPECT_EQ(is_safe_username(name), !reason.has_value()) << name;
  }
}

TEST(SafeNames, Credentials) {
  struct Case {
    std::string value;
    bool safe;
  };
  const Case cases[] = {
      {"", true},
      {"pass word\\", true},
      {"p\xc3\xa4ss", true},
      {"tab\there", false},
      {"line\nfeed", false},
      {"cr\r", false},
      {"del\x7f", false},
      {"q\"uote", false},
      {"it's", false},
      {"a:b", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      // 128 two-byte characters are 128 characters, not 256.
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xc3\xa4";
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_credential(c.value), c.safe) << c.value;
  EXPECT_TRUE(is_safe_credential(std::optional<std::string>()));
}

TEST(SafeNames, GeneratedPasswords) {
  std::string first = generate_l2tp_password();
  ASSERT_EQ(first.size(), 8u);
  for (char c : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << first;
  EXPECT_NE(first, generate_l2tp_password());
  EXPECT_EQ(generate_l2tp_password(0), "");
  EXPECT_EQ(generate_l2tp_password(20).size(), 20u);
}

}  // namespace
}  // namespace tarvo::core

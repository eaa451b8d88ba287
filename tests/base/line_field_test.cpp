// The writers' refusal of a stored field that would break its line: one sentence naming the row,
// the field and the character, the row's name shown as the log shows names.
#include "base/line_field.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

TEST(LineFieldTest, ARefusalNamesTheRowTheFieldAndTheCharacter) {
  EXPECT_NO_THROW(line_text::require_on_line("node 3 (n1)", "ip_address", "127.0.99.9",
                                             line_text::CLIENT_PROFILE));
  EXPECT_EQ(line_text::line_refusal("node 3 (n1)", "ip_address", "", line_text::CLIENT_PROFILE),
            std::nullopt);
  const std::string row = line_text::row_name("node", 3, "n1");
  EXPECT_EQ(row, "node 3 (n1)");
  try {
    line_text::require_on_line(row, "ip_address", "127.0.99.9 1194\nscript-security 2",
                               line_text::CLIENT_PROFILE);
    ADD_FAILURE() << "no refusal";
  } catch (const line_text::FieldRefused& e) {
    EXPECT_STREQ(e.what(),
                 "node 3 (n1): ip_address holds a line feed, which cannot stand on a line of a "
                 "client profile");
    EXPECT_EQ(e.row(), "node 3 (n1)");
    EXPECT_EQ(e.field(), "ip_address");
  }
  // A name that breaks its line itself is shown escaped: the sentence stays one line.
  const std::string named = line_text::row_name("user", "a\nb");
  EXPECT_EQ(named, "user 'a\\nb'");
  EXPECT_EQ(
      line_text::line_refusal(named, "password", std::string("p\0w", 3),
                              line_text::CREDENTIAL_FILE),
      "user 'a\\nb': password holds a NUL, which cannot stand on a line of a credential file");
}

}  // namespace
}  // namespace tarvo

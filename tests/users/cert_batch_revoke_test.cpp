// The certificate database rewrite of the batch revocation: which lines turn from V to R and
// what every other line keeps.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "users/cert_batch_revoke.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kStamp = "240102030405Z";

TEST(CertBatchRevokeTest, CommonNameOfASubject) {
  struct Case {
    const char* subject;
    std::optional<std::string> name;
  } cases[] = {
      {"/CN=alice", "alice"},
      {"/O=x/CN=bob/emailAddress=b@x", "bob"},
      {"/CN=a=b", "a"},
      {"/cn=alice", std::nullopt},
      {"/O=CN=alice", std::nullopt},
      {"", std::nullopt},
      {"CN=carol", "carol"},
      {"/CN=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(index_common_name(c.subject), c.name) << c.subject;
}

TEST(CertBatchRevokeTest, OnlyValidLinesOfTheNamedUsersAreRevoked) {
  const std::string kept =
      "R\t330101000000Z\t230101000000Z\tAA\tunknown\t/CN=alice\n"  // already revoked
      "V\t330101000000Z\t\tAB\tunknown\n"                          // five fields
      "V\t330101000000Z\t\tAC\tunknown\t/O=nobody\n"               // no CN
      "V\t330101000000Z\t\tAD\tunknown\t/CN=Alice\n"               // letter case
      "E\t200101000000Z\t\tAE\tunknown\t/CN=alice\n"               // another letter
      "V\t330101000000Z\t\tAF\tunknown\t/CN=bob\r\n"               // not named, CRLF kept
      "  \n";
  const std::string text = kept +
                           "V\t330101000000Z\t\tB1\tunknown\t/CN=alice\n"
                           "  V\t330101000000Z\t\tB2\tunknown\t/CN=alice\textra\t \n"
                           "V\t330101000000Z\t\tB3\tunknown\t/CN=carol";
  IndexRevocation result = revoke_index_lines(text, {"alice", "carol", "dave"}, kStamp);
  EXPECT_EQ(result.revoked, 3u);
  EXPECT_EQ(result.text, kept +
                             "R\t330101000000Z\t240102030405Z\tB1\tunknown\t/CN=alice\n"
                             "R\t330101000000Z\t240102030405Z\tB2\tunknown\t/CN=alice\textra\n"
                             "R\t330101000000Z\t240102030405Z\tB3\tunknown\t/CN=carol\n");

  IndexRevocation none = revoke_index_lines(text, {"nobody"}, kStamp);
  EXPECT_EQ(none.revoked, 0u);
  EXPECT_EQ(none.text, text);
  EXPECT_EQ(revoke_index_lines("", {"alice"}, kStamp).text, "");
}

}  // namespace
}  // namespace tarvo::users

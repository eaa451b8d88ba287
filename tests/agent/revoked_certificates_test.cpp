// Which names a new certificate database revokes that the node's own did not.
#include "agent/revoked_certificates.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvo::agent {
namespace {

using Names = std::set<std::string>;

std::string line(const char* status, const char* serial, const char* subject) {
  return std::string(status) + "\t330101000000Z\t" + (status[0] == 'R' ? "240101000000Z" : "") +
         "\t" + serial + "\tunknown\t" + subject + "\n";
}

TEST(NewlyRevokedNames, AreTheSerialsRevokedNowThatWereNotBefore) {
  struct Case {
    std::string before, after;
    Names want;
  } cases[] = {
      // Valid before, revoked now; a serial by its digits alone, a subject with more parts.
      {line("V", "AB", "/CN=alice"), line("R", "00ab", "/CN=alice/emailAddress=a@x"), {"alice"}},
      // Revoked before already; a name reissued since keeps its new certificate.
      {line("R", "0A", "/CN=dan") + line("V", "0B", "/CN=dan"),
       line("R", "0A", "/CN=dan") + line("V", "0B", "/CN=dan"),
       {}},
      // A node without a database yet: every revoked certificate is new to it.
      {"", line("R", "01", "/CN=erin") + line("V", "02", "/CN=frank"), {"erin"}},
      // Unsafe names, serials that are no hex and short lines are passed over.
      {"",
       line("R", "03", "/CN=a b") + line("R", "04", "/CN=../x") + line("R", "XY", "/CN=gus") +
           "R\t330101000000Z\t240101000000Z\t05\n" + line("R", "06", "/O=no-name"),
       {}},
      // Nor is a subject that is not UTF-8.
      {"", line("R", "08", "/CN=\xe1 b"), {}},
      // Windows line ends are read too.
      {"", "R\t330101000000Z\t240101000000Z\t07\tunknown\t/CN=hal\r\n", {"hal"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newly_revoked_names(c.before, c.after), c.want) << c.after;
  }
}

}  // namespace
}  // namespace tarvo::agent

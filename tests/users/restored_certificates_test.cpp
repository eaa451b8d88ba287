// How a serial stands in the text of the live PKI's index.txt.
#include "users/restored_certificates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::users {
namespace {

TEST(RestoredCertificatesTest, TheLastLineOfASerialGivesItsStanding) {
  const std::string index =
      "V\t360101000000Z\t\t0A1B\tunknown\t/CN=server\n"
      "R\t360101000000Z\t260101000000Z\tC0FFEE\tunknown\t/CN=dave\n"
      "V\t360101000000Z\t\tBEEF\tunknown\t/CN=erin\n"
      "R\t360101000000Z\t261201000000Z\tBEEF\tunknown\t/CN=erin\n"
      "E\t200101000000Z\t\t77\tunknown\t/CN=old\n"
      "V\t360101000000Z\t\t12";
  struct Case {
    const char* serial;
    CertificateStanding standing;
  } cases[] = {
      {"0A1B", CertificateStanding::valid},   {"A1B", CertificateStanding::valid},
      {"000a1b", CertificateStanding::valid}, {"c0ffee", CertificateStanding::revoked},
      {"BEEF", CertificateStanding::revoked}, {"77", CertificateStanding::unknown},
      {"12", CertificateStanding::valid},     {"1B", CertificateStanding::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_standing(index, c.serial), c.standing) << c.serial;
  }
  EXPECT_EQ(serial_standing("", "0A1B"), CertificateStanding::unknown);
  EXPECT_FALSE(certificate_serial("/nonexistent/x.crt"));
}

}  // namespace
}  // namespace tarvo::users

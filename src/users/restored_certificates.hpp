#pragma once
// The OpenVPN certificates of users that the live PKI of the main server does not accept, made
// again after a restore: a restore brings back a user's certificate, key and profile, while the
// live certificate database may hold that certificate as revoked (the user was deleted after
// the backup) or not hold it at all (a backup of another PKI).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace tarvo::users {

// How the live PKI holds a user's certificate (pki/issued/<name>.crt).
enum class CertificateStanding {
  valid,    // its serial is on a "V" line of index.txt
  revoked,  // on an "R" line
  unknown,  // on no line, or on one of another status, or the file is not a certificate
  missing,  // there is no such file
};

// The serial of the first certificate of a PEM file, in upper-case hex without leading zeros;
// nothing for a file that cannot be read or holds no certificate.
std::optional<std::string> certificate_serial(const std::string& real_path);

// The standing of a serial (upper-case hex, any leading zeros) in the text of index.txt: the
// status of the last line whose fourth tab-separated field is that serial.
CertificateStanding serial_standing(std::string_view index_text, std::string_view serial);

struct CertificateRepair {
  std::vector<std::string> reissued{};
  std::vector<std::string> failed{};
};

// For every user with OpenVPN on, in name order, when the main server's OpenVPN server is set up
// (its client template and index.txt exist): a certificate held as revoked or unknown is revoked
// with the client script (which counts one revoked already as done) and a new one issued; a
// missing certificate of a user whose profile is stored is issued anew. The new profile replaces
// the stored one. One user's failure is logged and leaves the user as the restore left it; the
// revocation list goes to the online nodes once when a certificate was made.
CertificateRepair reissue_unaccepted_certificates(db::Database& db);

}  // namespace tarvo::users

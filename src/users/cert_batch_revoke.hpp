#pragma once
// Revoking the OpenVPN client certificates of many users at once on the main server: the
// certificate database (pki/index.txt) is rewritten in one pass, then the revocation list is
// regenerated once for all of them. For the paths that delete users in numbers; nothing goes
// to the nodes from here.
//
// A line of index.txt: status letter ("V" valid, "R" revoked, others left alone), expiry time,
// revocation time (empty while valid), serial, file name and subject ("/CN=<name>..."), separated
// by tabs; fields after the sixth are kept. The line belongs to the user whose name is the common
// name of its subject, compared exactly.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::users {

// Time limit of the revocation list's regeneration, in seconds.
inline constexpr double GEN_CRL_TIMEOUT = 120;
// Days the regenerated list stays valid, as the client script issues it: a list that runs out
// makes the servers refuse every client.
inline constexpr const char* CRL_VALID_DAYS = "3650";

// The common name of a slash-form subject: the first "/"-piece that begins with "CN=", up to a
// further "=" if any; nothing when there is no such piece.
std::optional<std::string> index_common_name(std::string_view subject);

// The revocation time field of now: UTC, "%y%m%d%H%M%SZ" (13 characters).
std::string revocation_stamp();

struct IndexRevocation {
  std::string text{};
  std::size_t revoked = 0;  // lines turned from V to R
};

// The database text with every valid line of the named users revoked: such a line, trimmed
// and split at tabs, has more than five fields, "V" first and a common name in the set; it is
// written back as its fields joined by tabs with "R" first and `stamp` third, ending with a line
// break. Every other line stays byte for byte.
IndexRevocation revoke_index_lines(std::string_view text, const std::set<std::string>& names,
                                   std::string_view stamp);

// The batch revocation. An empty list does nothing at all. Otherwise, under PROVISION_LOCK and
// the PKI's lock: index.txt rewritten in place under its own flock (fsynced, the old bytes put
// back when a write fails; skipped when the file does not exist), then "./easyrsa gen-crl" in
// the easy-rsa folder even when nothing was revoked, and the servers' copy of the list renewed
// where there is one. Failures are logged ("Error during batch revocation: ..."), never thrown;
// what was written before a failure stays.
void batch_revoke_main_server(const std::vector<std::string>& usernames);

}  // namespace tarvo::users

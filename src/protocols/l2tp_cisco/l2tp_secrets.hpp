#pragma once
// The L2TP service's CHAP secrets file. An entry is a line whose first whitespace-separated
// field is the user name between double quotes; the panel writes it as
// `"<user>" l2tpd "<password>" *`. Blank lines, comment lines ("#") and every other line stay
// as they are and where they are.
#include <optional>
#include <string>

#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {

inline constexpr const char* L2TP_CHAP_SECRETS_PATH = "/etc/ppp/chap-secrets";

// The two comment lines of a secrets file that the panel creates.
inline constexpr const char* L2TP_CHAP_SECRETS_HEADER =
    "# Secrets for L2TP/IPsec authentication\n"
    "# client\tserver\tsecret\tIP addresses\n";

// Adds or replaces ("add", "update") or removes ("delete") every entry of one user. With a
// collector attached to the calling thread the change is only recorded there (true at once).
// Otherwise the file is rewritten and synced; false, with the reason in the application log,
// when that fails or the user name or password may not go into the file (a password must be
// non-empty and free of quotes, colons and control characters).
bool manage_l2tp_user_local_single(const std::string& username,
                                   const std::optional<std::string>& password,
                                   const std::string& action);

// Applies a whole map of changes in one locked rewrite: entries of the users are replaced in
// place or dropped, new ones appended in the map's order. False, with the reason in the
// application log, when anything fails or any entry may not go into the file; then nothing is
// written.
bool bulk_manage_l2tp_users_local(const FileOpMap& ops);

}  // namespace tarvo::l2tp_cisco

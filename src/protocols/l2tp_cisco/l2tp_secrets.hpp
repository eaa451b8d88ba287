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
// collector attached to the calling thread the change is only recorded there, with a ticket
// among the file's pending changes (true at once; false, logged, for a change the file would
// refuse). Otherwise a pending change of the user is dropped and this one written now (see
// write_l2tp_change).
bool manage_l2tp_user_local_single(const std::string& username,
                                   const std::optional<std::string>& password,
                                   const std::string& action);

// Writes one change now: the file is rewritten and synced. False, with the reason in the
// application log, when that fails or the change may not go into the file (see change_refusal:
// a password must be non-empty and free of quotes, colons and control characters; a removal
// takes every name a line can hold). A change whose ticket was overtaken by a later change of
// the user when the file is rewritten leaves the file as it is (true).
bool write_l2tp_change(const std::string& username, const FileOp& op);

// Applies a whole map of changes in one locked rewrite: entries of the users are replaced in
// place or dropped, new ones appended in the map's order. False, with the reason in the
// application log, when anything fails or any entry may not go into the file; then nothing is
// written. An entry overtaken by a later change of its user when the file is rewritten leaves
// that user's lines alone.
bool bulk_manage_l2tp_users_local(const FileOpMap& ops);

}  // namespace tarvo::l2tp_cisco

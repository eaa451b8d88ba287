#pragma once
// The Cisco service's local password file: one "<user>:<group>:<hash>" line per user; the panel
// writes "<user>:*:<hash>" with a SHA-512 crypt hash. A line belongs to a user when it begins
// with "<user>:". Blank lines are dropped whenever the file is rewritten; every other line stays
// as it is and where it is.
#include <optional>
#include <string>
#include <string_view>

#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {

inline constexpr const char* CISCO_OCPASSWD_PATH = "/etc/ocserv/ocpasswd";

// The C library's SHA-512 crypt of a password with a fresh 16-character salt drawn from the
// secure random source: "$6$<salt>$<86 characters>", 5000 rounds. Throws when crypt fails.
std::string ocpasswd_hash(std::string_view password);

// Adds or replaces ("add", "update") or removes ("delete") every line of one user; "add" or
// "update" with an empty or missing password removes the user's lines and adds none. With a
// collector attached to the calling thread the change is only recorded there, with a ticket
// among the file's pending changes (true at once; false, logged, for a change the file would
// refuse). Otherwise a pending change of the user is dropped and this one written now (see
// write_cisco_change).
bool manage_cisco_user_local_single(const std::string& username,
                                    const std::optional<std::string>& password,
                                    const std::string& action);

// Writes one change now: the file is rewritten and synced. False, with the reason in the
// application log, when that fails or the change may not go into the file (see change_refusal; a
// removal takes every name without a colon that a line can hold). A change whose ticket was
// overtaken by a later change of the user when the file is rewritten leaves the file as it is
// (true).
bool write_cisco_change(const std::string& username, const FileOp& op);

// Applies a whole map of changes in one locked rewrite; the hashing is done before the lock is
// taken. False, with the reason in the application log, when anything fails or any entry may
// not go into the file; then nothing is written. An entry overtaken by a later change of its user
// when the file is rewritten leaves that user's lines alone.
bool bulk_manage_cisco_users_local(const FileOpMap& ops);

}  // namespace tarvo::l2tp_cisco

#pragma once
// The periodic repair of the main server's two flat credential files: every user name that is
// no longer a holder of the protocol (a valid user with the protocol on) loses its lines; a name
// that turns valid again while the run goes on gets its line back at once. Missing lines of
// other holders are never added here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/timeutil.hpp"
#include "db/database.hpp"

namespace tarvo::l2tp_cisco {

using CredentialAdd = bool (*)(const std::string& username,
                               const std::optional<std::string>& password,
                               const std::string& action);

struct LocalCredentialSource {
  const char* label;  // the protocol's name in log lines
  const char* style;  // "l2tp" or "cisco": the line rule and the key of the holders map
  const char* path;
  CredentialAdd add;  // writes one user's line: (name, password, "add")
};

// L2TP's chap-secrets, then Cisco's ocpasswd: always processed in this order.
extern const std::array<LocalCredentialSource, 2> LOCAL_CREDENTIAL_SOURCES;

using NameSet = std::unordered_set<std::string>;

// The user name of one line (with or without its line end), after stripping white space from
// both ends: nothing for a blank or "#" line. Style "l2tp": the text between a double quote at
// the start and the next one, at least one character; any other style: the text before the
// first ":", verbatim, at least one character.
std::optional<std::string> flat_credential_username(std::string_view line, std::string_view style);

// The names of a file, read without a lock (lines end at "\n", "\r\n" or a lone "\r"); empty
// when it is missing. Read failures throw.
NameSet read_flat_credential_usernames(std::string_view path, std::string_view style);

// Drops every line whose name is a target, in place under an exclusive flock on the file (the
// lock of the credential writers), writing and fsyncing only when a line went; the file keeps
// its inode, owner and mode. Returns the names actually dropped. Nothing is opened for no
// targets or a missing file. Failures throw, after the lock is released.
NameSet remove_usernames_from_flat_credentials_file(std::string_view path, std::string_view style,
                                                    const NameSet& usernames);

// User name to the stored password (which may be empty or NULL) of a protocol's holders.
using Holders = std::unordered_map<std::string, std::optional<std::string>>;
struct LocalCredentialHolders {
  int64_t rows = 0;  // every user row read, valid or not
  Holders l2tp, cisco;
  const Holders& of(std::string_view style) const { return style == "l2tp" ? l2tp : cisco; }
};

// One seven-column read of the user table. A holder is a row without disabled_until whose
// expiry is empty or after `now` (an expiry equal to now is over), with the protocol on.
LocalCredentialHolders local_credential_holders(db::UnitOfWork& uow, const timeutil::DateTime& now);

// The job: reads both files, then the holders, drops the zombie names, reads the holders again
// in a fresh unit of work and restores what became valid with a password meanwhile. Errors end
// the run with "Reconcile local credentials failed: ..." in the log; nothing is thrown.
// `after_removal` (tests) runs between the removals and the second read of the holders.
void reconcile_local_credentials(db::Database& db, const std::function<void()>& after_removal = {});

}  // namespace tarvo::l2tp_cisco

#pragma once
// Entry-level merge of the flat files that hold the credentials of many users at once: the L2TP
// secrets file chap-secrets, the Cisco password file ocpasswd and the WireGuard peer stores
// "*_peers.json". A user that a backup's copy has and the live file lacks is added; a live entry
// is never changed, removed or reordered.
#include <optional>
#include <string>
#include <utility>

#include "base/pyjson.hpp"

namespace tarvo::backup {

// Merges the backup's copy of a flat credential file (a real path in the restore's extraction
// folder) into the live file (a system path such as "/etc/ppp/chap-secrets"). The kind follows
// the live file's name: "chap-secrets" and "ocpasswd" are merged line by line, a name ending in
// "_peers.json" member by member; any other name is not merged.
//
// True when the live file was created or changed. False when nothing was added, the name is not
// a flat credential file, the backup copy is missing or not valid JSON, and after any failure,
// which is logged ("_merge_flat_credentials_file failed for <path>: <reason>") and never thrown.
// A live peer store that exists but cannot be read or parsed is a failure too: it is left as it
// is, never replaced by the backup's peers.
//
// Text files are appended to under the exclusive flock on the file that their owners take for
// every rewrite; a peer store is read and replaced (atomically, 0600) under its owner's store
// lock, so a change made through the panel meanwhile is neither lost nor loses the merge's
// additions.
bool merge_flat_credentials_file(const std::string& live_path, const std::string& backup_path);

// The (address, public key) pair that makes a peer entry clash with another: the address is
// allowed_ip (allowed_ips when that is missing or empty-like) before its first "/", trimmed; the
// key is public_key, trimmed. An empty value is none; an entry that is not an object has neither.
std::pair<std::optional<std::string>, std::optional<std::string>> peer_identity(
    const pyjson::Json& entry);

}  // namespace tarvo::backup

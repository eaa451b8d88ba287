#pragma once
// One user's peer on the main server's wg1: the store first, then wg1.conf, then the requests
// to the sync worker, and finally the running interface at once with a single `wg set`, so
// the user can connect (or is cut off) without waiting for the worker.
#include <string>

#include "db/database.hpp"

namespace tarvo::wireguard {

// The limit of each live command (`systemctl start`, `wg set`).
inline constexpr double WG1_RUNTIME_COMMAND_TIMEOUT = 10;

// Makes the user's peer exist with this key and address ("add"/"update") or takes it away
// ("delete"/"remove"), under the wg1 local lock. An empty key or address of an add is taken from
// the user's row, a missing one of a removal from the store. True when the change was made (a
// removal once its store step is done, whatever the live removal gave); false for an empty
// name, another action word, or a failure, which is logged. Never throws. On a thread with an
// open Wg1PeerBatch a removal's store step waits for the batch's save; an add first saves the
// removals every open batch holds.
bool manage_wg1_user_local_single(db::Database& db, const std::string& username,
                                  const std::string& public_key, const std::string& allowed_ip,
                                  const std::string& action);

// Applies one peer to the running wg1 only (no store, no file): "delete"/"remove" takes it off,
// anything else adds or updates it. An empty key or address is taken from the user's row.
// False when there is no key, the tools or wg1 are missing, or the command failed (logged).
// Never throws.
bool wg1_apply_peer_runtime(db::Database& db, const std::string& username,
                            const std::string& public_key = "", const std::string& allowed_ip = "",
                            const std::string& action = "add");

}  // namespace tarvo::wireguard

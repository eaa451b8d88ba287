#pragma once
// New users copied to remote nodes in one pass: each user's OpenVPN profile, per-client file and
// an enable command, as one command list that every given node receives in paced chunks, nodes
// side by side. Offline nodes are sent to as well; nothing looks at what the agents answer. Each
// chunk goes out under its users' edit locks, from their rows and files as they are then: a user
// deleted, out of service, with OpenVPN off or no longer allowed on the node since the list was
// made is left out of that node's chunk.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// Nodes served at once.
inline constexpr std::size_t BATCH_SYNC_NODE_POOL = 10;
// The pause after every chunk a node is sent (its last one too).
inline constexpr double BATCH_SYNC_CHUNK_PAUSE = 1.2;

// Commands per chunk for a batch of `total_users` names (duplicates counted): 45 above 2000
// users, 75 above 1000, else 150 (three commands per user).
std::size_t batch_sync_chunk_size(std::size_t total_users);

// For each name in order: "upload_ovpn" with the profile's text (only when
// <OVPN_FILES_DIR>/<name>.ovpn exists), "upload_ccd" with the per-client file's text ("" when
// it is missing) and "enable_user". A file that exists but cannot be read throws, and so does a
// name that is not a safe user name (UnsafeUsername).
pyjson::Json batch_sync_commands(const std::vector<std::string>& usernames);

// Sends batch_sync_commands(usernames) to the agent of every node whose id is among `node_ids`
// (texts of decimal digits; anything else is dropped; a node named twice is served once), in
// chunks of batch_sync_chunk_size(usernames.size()), one request at a time per node with
// BATCH_SYNC_CHUNK_PAUSE after each, at most BATCH_SYNC_NODE_POOL nodes at once; returns once
// every node's run has ended. Nothing is sent without a usable id, a node row or a name. Errors
// while the list is built reach the caller before anything is sent; failed sends are neither
// retried nor reported. Each chunk is sent under the edit locks of its users (users/locked_user)
// as their rows and files say then: only the users in service with OpenVPN on whose allowed
// nodes hold the node, each with its files read again; a chunk left empty is not sent and not
// paused after.
void batch_sync_to_nodes(db::Database& db, httpclient::Client& node_session,
                         const std::vector<std::string>& usernames,
                         const std::vector<std::string>& node_ids);

// For tests: how the pause after a chunk passes (seconds); empty: a real sleep.
void set_batch_sync_pause(std::function<void(double seconds)> pause);

}  // namespace tarvo::users

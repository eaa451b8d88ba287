#pragma once
// Giving the nodes the main server's revocation list and certificate database, so that a
// certificate revoked here is refused there too: the node agent's command
//   {"command": "sync_revocation", "crl_pem_b64": <Base64 of pki/crl.pem>,
//    "index_txt_b64": <Base64 of pki/index.txt>, "restart_mode": "all" | "revoked" | "none"}
// sent alone to the agent's root path, in a request of its own (not the shared agent channel,
// so its retries do not apply; the transport's failure cool-down does, as for every agent call).
// The node's OpenVPN servers read the list again for every new connection, so a push without
// restarts is enough where the revoked users' sessions were ended by other means; "all" also
// restarts every OpenVPN unit there, and "revoked" ends only the sessions of the certificates the
// list revokes that the node's did not.
//
// Every revocation on the main server pushes the new list to every online node at once; a node
// that is not online then, or does not take it, is marked behind (crl_backlog) and is given the
// list when a status check next finds its agent answering; after a failed catch-up the node's
// next one waits, twice as long after each failure in a row (CRL_CATCH_UP_FIRST_WAIT up to
// CRL_CATCH_UP_LONGEST_WAIT).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// Time limits of the push, for the connection and for the answer.
inline constexpr std::chrono::seconds CRL_PUSH_TIMEOUT{45};

class CrlPushError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nodes given the revocation list at once.
inline constexpr std::size_t CRL_PUSH_POOL = 10;

// What the node does once it has the files: restarts every OpenVPN unit, ends the sessions of
// the certificates newly revoked there, or nothing.
enum class CrlRestart { all, revoked, none };

// The waits before the next catch-up of a node whose catch-up failed (seconds).
inline constexpr double CRL_CATCH_UP_FIRST_WAIT = 120;
inline constexpr double CRL_CATCH_UP_LONGEST_WAIT = 3600;

struct CrlPushFailure {
  std::string node{};
  std::string error{};
};

// The command object for the two files' bytes.
pyjson::Json sync_revocation_command(const std::string& crl_pem, const std::string& index_txt,
                                     CrlRestart restart = CrlRestart::all);

// Whether an agent's answer means the node took the files: {"success": true}, or "results"
// holding at least one object whose "success" is true (only the JSON literal true counts).
// Throws CrlPushError "Agent error: <reply>" for a "results" list without one and "Unexpected
// agent response: <reply>" for anything else.
void check_sync_revocation_reply(const pyjson::Json& reply);

// The push to one node. Returns at once, sending nothing, when either file is missing on the
// main server (the two are read together under PROVISION_LOCK, so never half of a revocation:
// the caller must not hold that lock). Throws CrlPushError when the node did not take them: the
// HTTP client's error text, "Agent sync_revocation failed: HTTP <status> <body>", the JSON
// reader's text, or the texts above. Logs nothing and changes no row.
void sync_revocation_list_to_node(const core::Node& node, CrlRestart restart = CrlRestart::all);

// The revocation list pushed to every online node, CRL_PUSH_POOL at once, each node loaded
// afresh by its id (one deleted meanwhile is skipped); the nodes that did not take it, each
// logged as "Node sync failed for <name>: <error>" and marked behind, as is every node that is
// not online; a node that took it loses its mark. Logs "Syncing CRL to <n> nodes..." when there
// is at least one online node. Node query errors reach the caller.
std::vector<CrlPushFailure> sync_revocation_list_to_online_nodes(
    db::Database& db, CrlRestart restart = CrlRestart::all);

// The same after a revocation that is part of a larger task: never throws; failures logged.
void push_revocation_list_after_revoke(db::Database& db);

// For a node whose agent was just found answering: when its list is behind, no catch-up push to
// it is under way and its wait after a failed one is over, one is started on a thread of its own
// (CrlRestart::revoked: the sessions of the certificates revoked while it was away may have
// outlived the outage); success clears the mark and the wait, failure keeps the mark and doubles
// the wait. Returns at once; never throws. `db` must outlive it.
void push_revocation_list_if_behind(db::Database& db, int64_t node_id);

// Catch-up pushes started and not ended yet.
int crl_catch_up_pushes_in_flight();

// Tests: no node waits after a failed catch-up.
void forget_crl_catch_up_waits();

}  // namespace tarvo::users

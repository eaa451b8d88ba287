#pragma once
// What a panel creation leaves to the background: each new user's missing WireGuard and sing-box
// credentials, the user's place in the main server's L2TP, Cisco, wg1, WireGuard-instance and
// sing-box services, the credential pushes to the nodes, and finally one batch sync of the
// profiles to the selected nodes. The syncs run one at a time, in the order they were started,
// on one serial worker; a sync waiting for its turn holds no thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/httpclient.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// A copy of the columns the sync reads of one new user, taken when the sync is started. It
// holds the user's passwords: it is never logged.
struct SyncMeta {
  std::string username{};
  std::optional<std::string> l2tp_password{};   // none when the column is empty
  std::optional<std::string> cisco_password{};  // none when the column is empty
  bool enable_wg1 = false;
  std::optional<std::string> wg1_public_key{};
  std::optional<std::string> wg1_ip{};
  std::string allowed_nodes{};                  // "" when empty
  std::string allowed_wg_instances = "[]";      // JSON list text
  std::string allowed_singbox_inbounds = "[]";  // JSON list text
  // False for a user stored disabled (an expiry that had already come): the sync leaves them
  // out, so that they get no access anywhere until they are enabled.
  bool in_service = true;
};

SyncMeta sync_meta_of(const core::User& row);

// The protocol switches of the creating request (not the users' own columns).
struct SyncSwitches {
  bool enable_l2tp = false;
  bool enable_cisco = false;
  bool enable_wg1 = false;
};

// A sync of users created over the REST API, with the values of the creating request (narrowed
// to a sub-admin's permissions by the caller). Each user's row is read at its turn, and the
// request's own instance, inbound and node lists stand in for the stored ones as far as the row
// still holds them.
struct RequestSync {
  std::vector<std::string> usernames{};  // in the order of the request
  std::vector<std::string> node_ids{};   // the request's nodes (digit texts are used)
  SyncSwitches switches{};
  std::vector<std::string> wg_instances{};  // "wg1" among them is left to the wg1 step
  std::vector<std::string> singbox_inbounds{};
};

// The REST API's sync in the calling thread. Each user's part runs under the user's edit lock
// (users/locked_user), from the row as read there, and does what the row says then: a missing row
// or a user out of service is skipped (the batch push included), and a switch, instance, inbound
// or node is pushed only when both the request and the row hold it now. Each user found and in
// service gets, in this order, its local L2TP and Cisco lines, its wg1 credentials and peer, the
// peers of the request's active WireGuard instances (here and on the user's online allowed nodes
// that host them), its sing-box credentials and the request's active inbounds, and one credential
// push with L2TP, Cisco and wg1 to the request's nodes that the row allows (the user's allowed
// nodes when none were given); then, when nodes were given, batch_sync_to_nodes with the names
// of the users whose part ran. An error ends the run there and reaches the caller.
void request_sync_task(db::Database& db, httpclient::Client& node_session,
                       const RequestSync& request);

// One sync in the calling thread: the users in service in order, each in its own steps under
// its edit lock from its row as read there (a user deleted or out of service since is skipped,
// and a request switch the row no longer holds is not pushed; an error ends that user's steps,
// logged "Sync error for <username>: <e>"), then, when `sel_nodes` is not empty,
// batch_sync_to_nodes with their names (its errors dropped). Never throws.
void background_sync_task(db::Database& db, httpclient::Client& node_session,
                          std::vector<SyncMeta> meta_list,
                          const std::vector<std::string>& sel_nodes, const SyncSwitches& switches);

// The one worker of the post-creation syncs: jobs run one at a time in the order posted. Jobs
// still queued when it is destroyed run first.
class PostCreationSyncs {
 public:
  PostCreationSyncs(db::Database& db, httpclient::Client& node_session)
      : db_(db), node_session_(node_session) {}
  PostCreationSyncs(const PostCreationSyncs&) = delete;
  PostCreationSyncs& operator=(const PostCreationSyncs&) = delete;

  // Queues background_sync_task with these arguments; returns at once.
  void start(std::vector<SyncMeta> meta_list, std::vector<std::string> sel_nodes,
             SyncSwitches switches);
  // Queues request_sync_task; an error that ends it is logged with its trace ("Error in the
  // background sync of API-created users: <e>").
  void start(RequestSync request);
  // Queues any sync job (an exception it throws is logged).
  void post(std::function<void()> job);
  // Waits until every job posted before the call has ended.
  void drain();

 private:
  db::Database& db_;
  httpclient::Client& node_session_;
  exec::ThreadPool worker_{1};
};

}  // namespace tarvo::users

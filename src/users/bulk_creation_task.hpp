#pragma once
// A list of users created one after another with one shared set of values, followed by what a
// creation without node pushes leaves open: the main server's L2TP and Cisco credentials and
// their push to the nodes, one batch sync of the profiles to the selected nodes and the file of
// subscription links. Runs in the calling thread, start to end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/timeutil.hpp"
#include "db/database.hpp"

namespace tarvo::users {

struct BulkCreationParams {
  int max_clients = 1;
  std::optional<double> data_limit{};
  std::string data_limit_unit = "GB";
  std::string notes{};
  std::string activation_type = "fixed_date";
  std::optional<int> pending_days{};
  std::optional<timeutil::DateTime> expiry_date{};
  std::optional<int64_t> sub_admin_id{};
  // The users' nodes, and the nodes of the batch sync.
  std::vector<std::string> selected_nodes{};
  bool enable_l2tp = false;
  // Non-empty: every user of the run gets it; else one is made per user when enabled.
  std::optional<std::string> l2tp_password{};
  bool enable_cisco = false;
  std::optional<std::string> cisco_password{};
};

// Creates each name in order (OpenVPN on, WireGuard and sing-box off, no pushes during the
// creation), logging "Bulk: User <name> created." for each success; a failed creation is left
// out of every later step. Then, for the successful names, each under its edit lock from its row
// as read there (a user deleted or out of service since is left out, a protocol switched off
// since is not pushed): the local L2TP and Cisco adds of the enabled protocols and the credential
// push to each user's online allowed nodes; the batch sync of those users when nodes were
// selected, and the subscription-links file. Nothing after the creations
// happens when none succeeded. Errors of the batch sync or the links file end the run there
// and reach the caller.
void bulk_user_creation_task(db::Database& db, httpclient::Client& node_session,
                             const std::string& secret_key,
                             const std::vector<std::string>& usernames,
                             const BulkCreationParams& params);

}  // namespace tarvo::users

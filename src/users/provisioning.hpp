#pragma once
// The creation of one VPN user: narrowed to what the creating sub-admin may grant, checked, given
// an OpenVPN client and profile, stored with its audit record and, when asked to, written into
// the main server's L2TP, Cisco, WireGuard and sing-box services and pushed to the nodes. Any
// failure on the way undoes what the call did and is reported in the result.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/rules/rows.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// DB_WRITE_LOCK: held around the creation of a user row with its per-client file and audit
// record, and around its removal when a creation is undone. Never held with provision_lock().
std::mutex& db_write_lock();

// The length of the User columns l2tp_password and cisco_password.
inline constexpr std::size_t CREDENTIAL_COLUMN_LENGTH = 50;

struct NewUserRequest {
  std::string username{};
  int max_clients = 1;
  std::optional<double> data_limit{};  // in data_limit_unit; none or 0: unlimited
  std::string data_limit_unit = "GB";
  std::string notes{};
  std::string activation_type = "fixed_date";  // or "flexible_days"
  std::optional<int> pending_days{};
  std::optional<timeutil::DateTime> expiry_date{};
  std::optional<int64_t> sub_admin_id_to_assign{};  // none: the main admin creates
  std::vector<std::string> selected_nodes_ids{};    // node ids as decimal texts
  bool enable_l2tp = false;
  std::optional<std::string> l2tp_password{};  // empty or none: generated
  bool enable_cisco = false;
  std::optional<std::string> cisco_password{};  // empty or none: generated
  bool enable_wg1 = false;
  bool enable_openvpn = true;
  // Also write the local credentials and push them to the nodes.
  bool sync_secrets = true;
  // Instance names (items of any JSON type, read as their text); none: "wg1" when enable_wg1.
  std::optional<std::vector<pyjson::Json>> selected_wg_instances{};
  bool enable_singbox = false;
  std::optional<std::vector<pyjson::Json>> selected_singbox_inbounds{};  // inbound tags
  // The owner's quota_exceeded flag refuses the creation (a sub-admin creating its own users).
  bool owner_quota_gates = false;
};

// The protocols, passwords, lists and nodes of a creation request, cleaned.
struct CreationPlan {
  bool enable_openvpn = true;
  bool enable_l2tp = false;
  bool enable_cisco = false;
  bool enable_wg1 = false;
  bool enable_singbox = false;
  std::optional<std::string> l2tp_password{};
  std::optional<std::string> cisco_password{};
  std::vector<std::string> wg_instances{};
  std::vector<std::string> singbox_tags{};
  std::vector<std::string> node_ids{};
};

// The first value of a creation request that its column's rule refuses (core/rules: the rule the
// edit, the REST API and the restore apply too): the connection and data limits and their unit,
// the notes, the activation and its days, the passwords, and the name when one is given. The
// routes answer it 400 before any work; the creation refuses the row with it as well.
std::optional<rules::RowRefusal> new_user_refusal(const NewUserRequest& request);

// Narrows the plan to what the sub-admin may grant, the rule each creation for a sub-admin
// applies: a protocol it may not give is off (with its password), "wg1" stays only with
// allow_wg1 and other instances only when listed in allowed_wg_instances, inbounds only with
// allow_singbox and when listed, node ids only when their trimmed text is digits naming a node
// of its allowed servers. Database errors reach the caller.
void narrow_to_sub_admin(db::UnitOfWork& uow, const core::SubAdmin& sub_admin, CreationPlan& plan);

// Creates and provisions one user (the caller has made sure that no user holds the name; a name
// whose deleted user is still being cleaned up is refused with "Username exists."). The result is
// {"success": bool, "username": name} with "error" when success is false; it is returned for every
// refusal and handled failure, a database failure among them (db::OUTAGE_MESSAGE when the database
// could not be reached). From its first change to the server until the row is stored or
// the undo has run, the name is in the creation journal (creation/journal.hpp); a journal that
// cannot be written refuses the creation. A row commit that loses its connection counts as the
// server decided it; when the server cannot tell within the outage wait (db/outage.hpp), nothing
// is undone and the name stays in the journal for the next start to settle. `node_session` is
// the shared node client.
pyjson::Json create_and_provision_user(db::Database& db, httpclient::Client& node_session,
                                       const NewUserRequest& request);

// True when none of the results is a success and one of them failed because the database could
// not be reached (its error is db::OUTAGE_MESSAGE): the request is answered as an outage.
bool failed_for_outage(const std::vector<pyjson::Json>& results);

// Gives the row a fresh version-4 UUID text as singbox_uuid and the standard Base64 text of 16
// fresh random bytes as singbox_password where they are empty; true when it set either. The
// caller stores and commits the row.
bool ensure_user_singbox_credentials(core::User& user);

// For tests: called with the name of each provisioning step once it has been done ("openvpn",
// "profile", "row", "ccd", "audit", "l2tp", "cisco", "wg1", "wg_instances", "singbox",
// "node_credentials"); an exception it throws is that step's failure. Empty: nothing is called.
using ProvisionStepHook = std::function<void(std::string_view step)>;
void set_provision_step_hook(ProvisionStepHook hook);

}  // namespace tarvo::users

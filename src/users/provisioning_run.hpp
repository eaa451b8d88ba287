#pragma once
// One creation call as its parts share it: the plan, what has been done so far for the undo, and
// the steps that create, store and provision the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "users/openvpn_client.hpp"
#include "users/provisioning.hpp"

namespace tarvo::users::provisioning_detail {

// A user created with an expiry that has already come is stored disabled with this reason and
// an end this many days ahead, as the traffic tick's expiry check leaves one.
inline constexpr const char* EXPIRED_REASON = "EXPIRED";
inline constexpr int64_t EXPIRED_DISABLE_DAYS = 3650;

// What a reply says of a database failure; the database's own text goes to the log only.
inline constexpr const char* kDatabaseError = "Database error (details in the panel log).";

std::string name_exists(const std::string& username);

// {"success": ..., "username": ...} with "error" when there is one.
pyjson::Json result(const std::string& username, std::optional<std::string> error = std::nullopt);

// Tells the test hook that a step has been done.
void step_done(std::string_view step);

// The plan a request asks for, before any sub-admin's limits.
CreationPlan plan_of(const NewUserRequest& request);

// The node ids whose trimmed text is digits, as numbers, in order.
std::vector<int64_t> numeric_ids(const std::vector<std::string>& ids);

// Who an audit record names as having done the creation.
struct Performer {
  std::string text;
  std::optional<int64_t> sub_admin_id;
};

Performer performer_of(db::UnitOfWork& uow, std::optional<int64_t> sub_admin_id);

// What one call has done so far, for the undo.
struct Progress {
  std::vector<std::string> created_files{};
  bool user_committed_to_db = false;
  bool script_ran = false;  // the client script made a client (and its profile) in this call
  bool wg1_peer_added = false;
  bool credentials_pushed = false;
  core::User row{};
};

class Provisioning {
 public:
  Provisioning(db::Database& db, httpclient::Client& node_session, const NewUserRequest& request)
      : db_(db), node_session_(node_session), request_(request), uow_(db) {}

  pyjson::Json run();

 private:
  void provision();
  void create_row(const std::string& node_text);
  void write_creation_line(const std::string& node_text);
  void write_local_credentials();
  void add_wg1();
  void add_wg_instances();
  void add_singbox();
  void push_credentials();
  std::string database_failure_text(const std::exception& error);
  pyjson::Json undo(const std::string& error);
  void undo_row(const std::string& error);
  void undo_node_side();

  db::Database& db_;
  httpclient::Client& node_session_;
  const NewUserRequest& request_;
  db::UnitOfWork uow_;
  CreationPlan plan_{};
  OpenvpnClientFiles client_{};
  Progress progress_{};
  // The row was stored disabled: its expiry had already come.
  bool stored_expired_ = false;
};

}  // namespace tarvo::users::provisioning_detail

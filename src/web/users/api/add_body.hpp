#pragma once
// The checks of a REST API user creation: the JSON body read the way the API has always read
// it (whole numbers by Python's int(), switches by truthiness, texts by str()), the caller's
// allowance for a sub-admin key, and the names to create. Reads only; every refusal is a status
// with its message. A value of a type or form no check covers, and a body that is no object,
// throw a FieldError that names the field (400).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "web/users/add_user_form.hpp"

namespace tarvo::web {

// The received protocol switches, for the audit line (absent ones hold their defaults).
struct ReceivedSwitches {
  pyjson::Json enable_l2tp = false;
  pyjson::Json enable_cisco = false;
  pyjson::Json enable_wg1 = false;
  pyjson::Json enable_singbox = false;
  pyjson::Json enable_openvpn = true;
};

struct ApiCreation {
  // "API (Main Admin)" or "API (Sub-Admin: <name>)".
  std::string performer_name;
  // The key's sub-admin; none for a main-admin key.
  std::optional<core::SubAdmin> sub_admin;
  bool is_bulk = false;
  std::vector<std::string> usernames_to_create;
  bool username_was_renamed = false;
  // Everything the users share (username empty, sync_secrets false); its instance and inbound
  // lists are the cleaned ones below.
  users::NewUserRequest shared;
  std::vector<std::string> wg_instances;
  std::vector<std::string> singbox_inbounds;
  ReceivedSwitches switches;
};

// The body (an object, not empty) read for the key's role and sub-admin: the first refusal, or
// what the creations need. Database errors throw; so do values of a wrong type (FieldError).
std::variant<ApiCreation, AddUserRefusal> read_api_add_user(db::UnitOfWork& uow,
                                                            const pyjson::Json& body,
                                                            const std::string& user_role,
                                                            std::optional<int64_t> sub_admin_id);

}  // namespace tarvo::web

#pragma once
// The stages of a posted sub-admin edit form, in the order the view runs them: the checks of
// the panel path and the two own ports, the field changes with the change-log entries, the
// account status with the revocation of the protocols switched off, and the saving with its
// follow-up on the users and the port forwards. Nothing is written before the last stage.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/users.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// A port as the form settles it: nothing, or the number typed (0 included, which counts as no
// port wherever a port is tested or moved).
using FormPort = std::optional<int64_t>;
inline bool port_set(const FormPort& port) {
  return port && *port != 0;
}

// A protocol taken away from the sub-admin's users: the users' switch column, the protocol key
// and the names of the users that had it on.
struct ProtocolRevocation {
  std::string user_switch;
  std::string protocol;
  std::vector<std::string> usernames;
};

// What the stages hand on.
struct SubAdminFormEdit {
  core::SubAdmin before;  // as stored
  core::SubAdmin record;  // with the form's values
  FormPort old_sub_port{}, old_panel_port{}, new_sub_port{}, new_panel_port{};
  std::optional<std::string> new_panel_path{};
  std::vector<std::string> changes_made{};
  std::vector<std::pair<std::string, std::string>> pending_logs{};
  std::vector<ProtocolRevocation> revocations{};
};

// The edit page of the sub-admin, for a redirect back to it.
std::string edit_sub_admin_url(int64_t sub_admin_id);

// The path and port checks; fills the ports and path. A refusal (form_refusal(), naming its
// field) ends the request.
std::optional<http::Response> check_sub_admin_form(http::Request& request, db::Database& db,
                                                   SubAdminFormEdit& edit);
// The posted values carried into `edit.record`, with the change texts and log entries (the name
// trimmed). A taken name, a value the API's reading of its column refuses (the name, expiry
// date, users at most, quota, price, balance) and an allocation mode or currency longer than its
// column are refused beside the field.
std::optional<http::Response> apply_sub_admin_form_fields(http::Request& request, db::Database& db,
                                                          SubAdminFormEdit& edit);
// The account status under the new values, and the users losing each protocol switched off,
// read and handled on the main server (their switches are cleared by the save).
void decide_sub_admin_status(const http::Args& form, db::Database& db, SubAdminFormEdit& edit);
// Saves, writes the log entries, carries the status over to the users, moves the port
// forwards and answers with the success flash and the redirect to the management page.
http::Response save_sub_admin_form(http::Request& request, const UserCreationServices& services,
                                   SubAdminFormEdit& edit);

}  // namespace tarvo::web

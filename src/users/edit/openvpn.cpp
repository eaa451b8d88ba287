// The OpenVPN step of a user edit: the switch; turning it off withdraws the access at once, on
// the main server and on every online node.
#include "users/edit/steps.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"

namespace tarvo::users {

void edit_openvpn(EditRun& run) {
  const bool was_on = run.user.enable_openvpn;
  if (!edit_switch(run, "enable_openvpn", run.user.enable_openvpn) || !was_on) return;
  const std::string& username = run.user.username;
  disconnect_user(run.services.db, username);
  remove_ccd_file(username);
  disconnect_user_on_all_nodes(run.services.db, run.services.node_session, username);
  send_delete_ccd_to_online_nodes(run);
}

}  // namespace tarvo::users

#include "web/nodes/add.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "nodes/ssh_login.hpp"
#include "provisioning/provision_task.hpp"
#include "web/nodes/creation.hpp"
#include "web/nodes/form_checks.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

// A node being deleted leaves its name and address free; sub-admins get the node only through
// their own permissions.
constexpr NodeCreationRules kFormCreation{.deleting_nodes_count = false,
                                          .grant_to_sub_admins = false};

const std::string& required(const http::Args& form, const char* field) {
  const std::string* value = form.get(field);
  if (!value) throw std::invalid_argument(std::string("missing form field '") + field + "'");
  return *value;
}

// A trimmed text, nothing when it is empty after trimming.
std::optional<std::string> trimmed_or_none(const http::Args& form, const char* field) {
  std::string text = pytext::strip(form.value(field));
  if (text.empty()) return std::nullopt;
  return text;
}

struct NodeForm {
  core::Node node;
  bool sync_users = false;
};

NodeForm read_node_form(const http::Args& form) {
  NodeForm out;
  core::Node& node = out.node;
  node.name = required(form, "name");
  node.ip_address = required(form, "ip_address");
  node.ssh_password = required(form, "ssh_password");
  // An empty port is the column's default.
  node.openvpn_port = pytext::strip(form.value("openvpn_port"));
  if (node.openvpn_port.empty()) node.openvpn_port = "1194";
  // In lower case, as the edit form keeps it ("proto" takes "udp" or "tcp").
  node.protocol = pytext::lower(form.value("protocol", "udp"));
  const std::string sync = form.value("sync_all_users");
  out.sync_users = sync == "on" || sync == "1";
  node.show_main_config = form.value("show_main_config") == "on";
  node.communication_method = form.value("communication_method", "wireguard");
  node.cisco_port = digits_value(form.value("cisco_port"));
  node.wg1_port = digits_value(pytext::strip(form.value("wg1_port")));
  node.wg1_dns = trimmed_or_none(form, "wg1_dns");
  node.wg1_mtu = digits_value(pytext::strip(form.value("wg1_mtu")));
  node.wg1_allowed_ips = trimmed_or_none(form, "wg1_allowed_ips");
  return out;
}

}  // namespace

http::Response add_node(http::Request& request, const UserCreationServices& services) {
  try {
    NodeForm wanted = read_node_form(request.form());
    const core::Node& node = wanted.node;
    if (node.wg1_allowed_ips && !allowed_ips_characters_valid(*node.wg1_allowed_ips)) {
      return reply(false, INVALID_ALLOWED_IPS_MESSAGE, 400);
    }
    if (std::optional<std::string> refusal = node_address_refusal(node.ip_address)) {
      return reply(false, *refusal, 400);
    }
    // Every column by its rule, as the REST API and the restore take it.
    if (auto refused = rules::row_refusal(core::nodes(), node)) {
      return reply(false, refused->message, 400);
    }
    db::Database& db = services.panel.db();
    if (node_name_or_address_taken(db, node, kFormCreation)) {
      return reply(false, "Node exists.", 400);
    }
    nodes::SshResult login =
        nodes::ssh_login_test(node.ip_address, node.ssh_password, NODE_FORM_SSH_CONNECT_TIMEOUT);
    if (!login.success) return reply(false, "SSH connection failed: " + login.error, 400);

    std::optional<int64_t> node_id = store_new_node(db, node, kFormCreation);
    if (!node_id) return reply(false, "Node exists.", 400);
    provision::start_provision_new_node(
        {db, services.node_session, services.live, services.installer}, *node_id,
        wanted.sync_users);
    return http::Response::json({{"success", true},
                                 {"message", "Node creation started in background."},
                                 {"node_id", *node_id}});
  } catch (const std::exception& e) {
    return reply(false, std::string("Error: ") + db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web

#include "web/nodes/update.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "nodes/locks.hpp"
#include "web/nodes/form_checks.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

// The values compared: texts trimmed (nothing as ""), numbers as they are.
std::string norm(const std::optional<std::string>& text) {
  return text ? pytext::strip(*text) : "";
}
std::string norm(const std::string& text) {
  return pytext::strip(text);
}

std::optional<std::string> text_or_none(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

bool one_of(const std::string& value, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (value == word) return true;
  }
  return false;
}

// The edited row and what changed; a refusal when the form fails a check.
struct Edit {
  core::Node node;
  nodes::PortChanges ports;
  bool anything_changed = false;
  std::optional<std::string> refusal;
};

Edit read_edit(const http::Args& form, const core::Node& before) {
  Edit edit;
  core::Node& node = edit.node;
  node = before;

  const std::string* openvpn_field = form.get("openvpn_port");
  node.openvpn_port = openvpn_field && !pytext::strip(*openvpn_field).empty()
                          ? pytext::strip(*openvpn_field)
                          : before.openvpn_port;
  const std::string cisco_text = form.value("cisco_port");
  node.cisco_port = digits_value(cisco_text);
  node.wg1_port = digits_value(pytext::strip(form.value("wg1_port")));

  const bool touched = one_of(pytext::lower(pytext::strip(form.value("wg1_template_touched"))),
                              {"1", "true", "on", "yes"});
  bool dns_changed = false, mtu_changed = false, allowed_changed = false;
  if (touched) {
    node.wg1_dns = text_or_none(pytext::strip(form.value("wg1_dns")));
    node.wg1_mtu = digits_value(pytext::strip(form.value("wg1_mtu")));
    node.wg1_allowed_ips = text_or_none(pytext::strip(form.value("wg1_allowed_ips")));
    if (node.wg1_allowed_ips && !allowed_ips_characters_valid(*node.wg1_allowed_ips)) {
      edit.refusal = INVALID_ALLOWED_IPS_MESSAGE;
      return edit;
    }
    dns_changed = norm(before.wg1_dns) != norm(node.wg1_dns);
    mtu_changed = before.wg1_mtu != node.wg1_mtu;
    allowed_changed = norm(before.wg1_allowed_ips) != norm(node.wg1_allowed_ips);
  }

  node.ip_address = pytext::strip(form.value("ip_address"));
  if ((edit.refusal = node_address_refusal(node.ip_address))) return edit;

  node.openvpn_display_name = text_or_none(pytext::strip(form.value("openvpn_display_name")));
  node.wg1_display_name = text_or_none(pytext::strip(form.value("wg1_display_name")));
  const std::string* name = form.get("name");
  const std::string protocol = form.value("protocol");
  node.protocol = pytext::lower(protocol.empty() ? before.protocol : protocol);
  node.show_main_config = one_of(form.value("show_main_config"), {"on", "true", "1"});
  const std::string password = form.value("ssh_password");
  if (!password.empty()) node.ssh_password = password;

  edit.ports = {
      .cisco = before.cisco_port != node.cisco_port,
      .openvpn = norm(before.openvpn_port) != norm(node.openvpn_port),
      .wg1 = before.wg1_port != node.wg1_port || dns_changed || mtu_changed || allowed_changed};
  edit.anything_changed = edit.ports.cisco || edit.ports.openvpn || edit.ports.wg1 ||
                          norm(before.name) != norm(name ? *name : "") ||
                          norm(before.ip_address) != norm(node.ip_address) ||
                          norm(before.protocol) != norm(node.protocol) ||
                          before.show_main_config != node.show_main_config || !password.empty() ||
                          norm(before.openvpn_display_name) != norm(node.openvpn_display_name) ||
                          norm(before.wg1_display_name) != norm(node.wg1_display_name);
  // The name column is required: a post without it cannot be stored.
  if (!name) throw std::invalid_argument("node.name may not be empty (the form sent no name)");
  node.name = *name;
  return edit;
}

}  // namespace

http::Response update_node(http::Request& request, db::Database& db) {
  const int64_t node_id = request.view_args.int_arg("node_id");
  std::lock_guard lock(nodes::node_lock(node_id));
  Edit edit;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    std::optional<core::Node> before = core::nodes().get(uow, node_id);
    if (!before) return reply(false, "Node not found", 404);
    try {
      edit = read_edit(request.form(), *before);
      if (edit.refusal) return reply(false, *edit.refusal, 400);
      // The columns the edit changes by their rules, as the REST API and the restore take them.
      if (auto refused = rules::changed_refusal(core::nodes(), edit.node, *before)) {
        return reply(false, refused->message, 400);
      }
      core::nodes().update_changed(uow, edit.node, *before);
      uow.commit();
    } catch (const std::exception& e) {
      uow.rollback();
      return reply(false, db::shown_error_text(e), 500);
    }
  }
  if (!edit.anything_changed) return reply(true, "No changes detected.", 200);

  std::string failure;
  try {
    failure = nodes::send_port_changes(edit.node, edit.ports, FORM_EDIT_PORT_LIMITS);
  } catch (const std::exception& e) {
    failure = db::shown_error_text(e);
  }
  if (!failure.empty()) {
    log::error("Agent sync failed: {}", failure);
    return reply(true, "Saved in DB, but Agent sync failed.", 200);
  }
  return reply(true, "Changes applied and synced where needed.", 200);
}

}  // namespace tarvo::web

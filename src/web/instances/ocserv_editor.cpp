#include "web/instances/ocserv_editor.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/session_end_hook.hpp"
#include "db/error_text.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/l2tp_cisco/ocserv_hook.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"
#include "web/request/json_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response no_content() {
  return reply(false, "No content provided.", 400);
}

// The sent text; nothing when content is absent or null. Another kind throws.
std::optional<std::string> sent_content(const Json& body) {
  auto it = body.find("content");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw std::invalid_argument(std::string("content must be text, not '") +
                                pytext::type_name(*it) + "'");
  }
  return it->get<std::string>();
}

std::optional<core::Node> load_node(db::Database& db, int64_t node_id) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, node_id);
}

std::string masked(const std::string& error) {
  return log::redact_ssh_secrets(error);
}

}  // namespace

http::Response get_cisco_conf(http::Request&) {
  try {
    std::optional<std::string> text = files::read(l2tp_cisco::OCSERV_CONF);
    if (!text) return reply(false, "ocserv.conf file not found. Is Cisco installed?", 404);
    if (!pytext::is_utf8(*text)) throw std::runtime_error("the file is not UTF-8 text");
    return http::Response::json({{"success", true}, {"content", *text}});
  } catch (const std::exception& e) {
    log::error("Error reading ocserv.conf: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response save_cisco_conf(http::Request& request) {
  try {
    std::optional<std::string> text = sent_content(json_object_body_caught(request));
    if (!text) return no_content();
    // The session end hook stays, whatever the text was saved without.
    core::put_session_end_hooks();
    files::replace(l2tp_cisco::OCSERV_CONF, l2tp_cisco::with_ocserv_session_end_hook(*text));
    nodes::read_before_sessions_end("the restart of ocserv");
    const std::vector<std::string> argv = {"systemctl", "restart", "ocserv"};
    proc::Result result = proc::run(argv, {.timeout = OCSERV_RESTART_TIMEOUT});
    if (!result.ok()) {
      throw std::runtime_error(nodes::command_failure_text(argv, result, OCSERV_RESTART_TIMEOUT));
    }
    return reply(true, "Cisco config saved. Service restarted.");
  } catch (const std::exception& e) {
    log::error("Error saving ocserv.conf: {}", e.what());
    return reply(false, std::string("An error occurred: ") + db::shown_error_text(e), 500);
  }
}

http::Response get_node_cisco_conf(http::Request&, db::Database& db, int64_t node_id) {
  std::optional<core::Node> node = load_node(db, node_id);
  if (!node) return reply(false, "Node not found", 404);
  nodes::SshResult result =
      nodes::run_ssh_command(*node, std::string("cat ") + l2tp_cisco::OCSERV_CONF);
  if (!result.success) {
    log::error("Reading ocserv.conf on node {} failed: {}", log::shown(node->name),
               masked(result.error));
    return reply(false, "Could not read config: " + nodes::ssh_failure_words(result), 500);
  }
  return http::Response::json({{"success", true}, {"content", result.output}});
}

http::Response save_node_cisco_conf(http::Request& request, db::Database& db, int64_t node_id) {
  std::optional<core::Node> node = load_node(db, node_id);
  if (!node) return reply(false, "Node not found", 404);
  const Json& body = json_object_body(request);
  try {
    std::optional<std::string> text = sent_content(body);
    if (!text) return no_content();
    // The session end hook stays wherever the node has it, whatever the text was saved without.
    nodes::SshResult written =
        nodes::run_ssh_command(*node, l2tp_cisco::node_ocserv_conf_write_command(*text));
    if (!written.success) {
      log::error("Writing ocserv.conf on node {} failed: {}", log::shown(node->name),
                 masked(written.error));
      return reply(false, "Failed to write config: " + nodes::ssh_failure_words(written));
    }
    nodes::SshResult restarted = nodes::run_ssh_ending_sessions(*node, "systemctl restart ocserv",
                                                                30, "the restart of ocserv");
    if (!restarted.success)
      return reply(true, "Config saved, but failed to restart Cisco on node.");
    return reply(true, "Cisco configuration for '" + node->name + "' saved and service restarted.");
  } catch (const std::exception& e) {
    return reply(false, masked(db::shown_error_text(e)), 500);
  }
}

}  // namespace tarvo::web

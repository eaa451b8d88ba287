#include "web/instances/port_conf_editor.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/remote_write.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/instance_config.hpp"
#include "protocols/openvpn/instance_control.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response failure(int status, const std::string& message) {
  return http::Response::json(Json{{"success", false}, {"message", message}}, status);
}

// An answer of the view that ends it early (a look-up that found nothing).
struct Refusal {
  int status;
  std::string message;
};

struct MainServer {};
// The server of the identifier: the main server or a node; a refusal for an unknown one. A node
// part that is not a number throws, as int() would.
std::variant<MainServer, core::Node, Refusal> server_of(db::UnitOfWork& uow,
                                                        const std::string& identifier) {
  if (identifier == "main") return MainServer{};
  if (!identifier.starts_with("node_")) return Refusal{404, "Node not found."};
  std::string part = identifier.substr(5, identifier.find('_', 5) - 5);
  std::optional<int64_t> id = pytext::to_int(part);
  if (!id) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(part));
  }
  std::optional<core::Node> node = core::nodes().get(uow, *id);
  if (!node) return Refusal{404, "Node not found."};
  return *node;
}

// The instance, the saved text (for a save) and the server, or the refusal to answer.
struct Target {
  core::PortProtocol instance;
  std::string content;
  std::variant<MainServer, core::Node, Refusal> server;
};
std::variant<Target, Refusal> target_of(http::Request& request, db::Database& db,
                                        bool with_content) {
  db::UnitOfWork uow(db);
  std::optional<core::PortProtocol> instance =
      core::port_protocols().get(uow, request.view_args.int_arg("port_id"));
  if (!instance) return Refusal{404, "Port instance not found."};
  std::string text;
  if (with_content) {
    const Json& body = request.json();
    if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
    auto content = body.find("content");
    if (content == body.end() || content->is_null()) return Refusal{400, "No content provided."};
    if (!content->is_string()) return Refusal{400, "Content must be text."};
    text = content->get<std::string>();
  }
  return Target{*instance, text, server_of(uow, request.view_args["server_identifier"])};
}

std::string read_or_create(const Target& target) {
  std::string path = openvpn::instance_config_path(target.instance);
  if (std::holds_alternative<MainServer>(target.server)) {
    if (std::optional<std::string> text = files::read(path)) return *text;
    std::string text = openvpn::generate_instance_config(target.instance);
    files::replace(path, text);
    return text;
  }
  const core::Node& node = std::get<core::Node>(target.server);
  if (!nodes::run_ssh_command(node, "[ -f " + proc::shell_quote(path) + " ]").success) {
    std::string text = openvpn::generate_instance_config(target.instance);
    nodes::run_ssh_command(node, nodes::remote_write_command(path, text));
    return text;
  }
  nodes::SshResult read = nodes::run_ssh_command(node, "cat " + proc::shell_quote(path));
  if (!read.success) {
    log::error("Reading {} on node {} failed: {}", log::shown(path), log::shown(node.name),
               log::redact_ssh_secrets(read.error));
    throw std::runtime_error("Failed to read config from node: " + nodes::ssh_failure_words(read));
  }
  return read.output;
}

void restart_local_unit(const std::string& unit) {
  nodes::read_before_sessions_end("the restart of " + unit);
  std::vector<std::string> argv = {"systemctl", "restart", unit};
  proc::Result r = proc::run(argv, {.timeout = PORT_CONF_RESTART_TIMEOUT});
  if (!r.ok())
    throw std::runtime_error(nodes::command_failure_text(argv, r, PORT_CONF_RESTART_TIMEOUT));
}

void write_and_restart(const Target& target) {
  const std::string& text = target.content;
  std::string path = openvpn::instance_config_path(target.instance);
  std::string unit = core::service_name(target.instance);
  if (std::holds_alternative<MainServer>(target.server)) {
    // The session end hook stays, whatever the text was saved without.
    files::replace(path, openvpn::main_conf_with_session_end_hook(text));
    restart_local_unit(unit);
    return;
  }
  const core::Node& node = std::get<core::Node>(target.server);
  // The session end hook stays wherever the node has it, whatever the text was saved without.
  nodes::SshResult written =
      nodes::run_ssh_command(node, openvpn::node_conf_write_command(path, text));
  if (!written.success) {
    log::error("Writing {} on node {} failed: {}", log::shown(path), log::shown(node.name),
               log::redact_ssh_secrets(written.error));
    throw std::runtime_error("Failed to write config on node: " +
                             nodes::ssh_failure_words(written));
  }
  nodes::SshResult restarted = nodes::run_ssh_ending_sessions(
      node, "systemctl restart " + proc::shell_quote(unit), 30, "the restart of " + unit);
  if (!restarted.success) {
    log::warning("Config saved on node {}, but service restart failed: {}", log::shown(node.name),
                 log::redact_ssh_secrets(restarted.error));
  }
}

// The refusal carried by either level of the target, if any.
const Refusal* refusal_of(const std::variant<Target, Refusal>& found) {
  if (const Refusal* r = std::get_if<Refusal>(&found)) return r;
  return std::get_if<Refusal>(&std::get<Target>(found).server);
}

}  // namespace

http::Response get_port_conf(http::Request& request, db::Database& db) {
  try {
    std::variant<Target, Refusal> found = target_of(request, db, false);
    if (const Refusal* r = refusal_of(found)) return failure(r->status, r->message);
    std::string text = read_or_create(std::get<Target>(found));
    return http::Response::json(Json{{"success", true}, {"content", text}});
  } catch (const std::exception& e) {
    log::error("Error getting port config: {}", e.what());
    return failure(500, db::shown_error_text(e));
  }
}

http::Response save_port_conf(http::Request& request, db::Database& db) {
  try {
    std::variant<Target, Refusal> found = target_of(request, db, true);
    if (const Refusal* r = refusal_of(found)) return failure(r->status, r->message);
    const Target& target = std::get<Target>(found);
    write_and_restart(target);
    return http::Response::json(
        Json{{"success", true},
             {"message", "Configuration saved and service '" + core::service_name(target.instance) +
                             "' restarted."}});
  } catch (const std::exception& e) {
    log::error("Error saving port config: {}", e.what());
    return failure(500, db::shown_error_text(e));
  }
}

}  // namespace tarvo::web

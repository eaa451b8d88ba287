#include "web/instances/server_conf_editor.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response content_reply(const std::string& content) {
  return http::Response::json(Json{{"success", true}, {"content", content}});
}

// The body's `content`: nothing when it is absent or null. A body that is not an object throws.
std::optional<Json> content_of(const http::Request& request) {
  const Json& body = request.json();
  if (!body.is_object()) throw std::invalid_argument("the request body is not a JSON object");
  auto content = body.find("content");
  if (content == body.end() || content->is_null()) return std::nullopt;
  return *content;
}

std::optional<core::Node> node_of(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, request.view_args.int_arg("node_id"));
}

const std::string RESTART_COMMAND =
    std::string("systemctl restart ") + proc::shell_quote(openvpn::MAIN_SERVICE);

}  // namespace

std::string server_conf_refusal(const Json& content) {
  if (!content.is_string()) return "the content must be text";
  const std::string& text = content.get_ref<const std::string&>();
  if (text.size() > SERVER_CONF_MAX_BYTES) return "the content is larger than 1 MiB";
  if (!pytext::is_utf8(text)) return "the content is not valid UTF-8 text";
  if (text.find('\0') != std::string::npos) return "the content holds a NUL character";
  return "";
}

http::Response get_server_conf(http::Request&) {
  try {
    std::optional<std::string> text = files::read(openvpn::SERVER_CONF);
    if (!text) return reply(false, "server.conf file not found.", 404);
    if (!pytext::is_utf8(*text)) throw std::runtime_error("server.conf is not valid UTF-8 text");
    return content_reply(*text);
  } catch (const std::exception& e) {
    log::error("Error reading server.conf: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response save_server_conf(http::Request& request) {
  try {
    std::optional<Json> content = content_of(request);
    if (!content) return reply(false, "No content provided.", 400);
    if (std::string why = server_conf_refusal(*content); !why.empty()) {
      throw std::invalid_argument(why);
    }
    // The session end hook stays, whatever the text was saved without.
    files::replace(openvpn::SERVER_CONF, openvpn::main_conf_with_session_end_hook(
                                             content->get_ref<const std::string&>()));
    openvpn::restart_main_service();
    return reply(true, "Configuration saved. OpenVPN service restarted.");
  } catch (const std::exception& e) {
    log::error("Error saving server.conf: {}", e.what());
    return reply(false, std::string("An error occurred: ") + db::shown_error_text(e), 500);
  }
}

http::Response get_node_conf(http::Request& request, db::Database& db) {
  try {
    std::optional<core::Node> node = node_of(request, db);
    if (!node) return reply(false, "Node not found", 404);
    nodes::SshResult read = nodes::run_ssh_command(
        *node, std::string("cat ") + proc::shell_quote(openvpn::SERVER_CONF));
    if (!read.success) {
      log::error("Reading server.conf on node {} failed: {}", log::shown(node->name),
                 log::redact_ssh_secrets(read.error));
      return reply(false, "Could not read config: " + nodes::ssh_failure_words(read), 500);
    }
    return content_reply(read.output);
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response save_node_conf(http::Request& request, db::Database& db) {
  std::optional<core::Node> node = node_of(request, db);
  if (!node) return reply(false, "Node not found", 404);
  std::optional<Json> content = content_of(request);
  if (!content) return reply(false, "No content provided.", 400);
  try {
    if (std::string why = server_conf_refusal(*content); !why.empty()) {
      return reply(false, "An error occurred: " + why);
    }
    // The session end hook stays wherever the node has it, whatever the text was saved without.
    nodes::SshResult written = nodes::run_ssh_command(
        *node, openvpn::node_conf_write_command(openvpn::SERVER_CONF,
                                                content->get_ref<const std::string&>()));
    if (!written.success) {
      log::error("Writing server.conf on node {} failed: {}", log::shown(node->name),
                 log::redact_ssh_secrets(written.error));
      return reply(false, "Failed to write config: " + nodes::ssh_failure_words(written));
    }
    if (!nodes::run_ssh_ending_sessions(*node, RESTART_COMMAND, 30,
                                        "the restart of " + std::string(openvpn::MAIN_SERVICE))
             .success) {
      return reply(true,
                   "Configuration saved, but failed to restart OpenVPN service on the node. Please "
                   "restart it manually.");
    }
    return reply(true, "Configuration for node '" + node->name +
                           "' saved successfully. OpenVPN service restarted.");
  } catch (const std::exception& e) {
    return reply(false, std::string("An error occurred: ") + db::shown_error_text(e));
  }
}

}  // namespace tarvo::web

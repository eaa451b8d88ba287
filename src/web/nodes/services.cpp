#include "web/nodes/services.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/agent_request.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int MIN_LOG_LINES = 10;
constexpr int MAX_LOG_LINES = 500;
constexpr int DEFAULT_LOG_LINES = 200;

http::Response refusal(int status, const std::string& message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

std::optional<core::Node> load_node(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, request.view_args.int_arg("node_id"));
}

// The agent's answer as a JSON object, or the 502 reply of an answer other than 200. Throws
// with the reason when no answer came or it cannot be read.
std::variant<Json, http::Response> ask_agent(const std::string& address,
                                             const std::optional<Json>& body,
                                             std::chrono::milliseconds limit) {
  httpclient::Response answer = nodes::agent_root_request(address, body, limit);
  if (!answer.answered()) {
    throw std::runtime_error(answer.error_text.empty() ? "The agent did not answer"
                                                       : answer.error_text);
  }
  if (answer.status != 200) {
    return http::Response::json({{"success", false},
                                 {"message", "Agent HTTP " + std::to_string(answer.status)},
                                 {"details", answer.body}},
                                502);
  }
  Json doc = answer.body.empty() ? Json::object() : pyjson::loads(answer.body);
  if (!doc.is_object()) throw std::runtime_error("The agent's answer is not a JSON object");
  return doc;
}

Json envelope(Json command) {
  return {{"commands", Json::array({std::move(command)})}};
}

// The first entry of the answer's results, {} when there is none.
Json first_result(const Json& answer);

// The first result of one command sent in the envelope, or the 502 reply of an answer other
// than 200. Throws as ask_agent() does.
std::variant<Json, http::Response> ask_command(const std::string& address, Json command,
                                               std::chrono::milliseconds limit) {
  auto asked = ask_agent(address, envelope(std::move(command)), limit);
  if (auto* refused = std::get_if<http::Response>(&asked)) return std::move(*refused);
  return first_result(std::get<Json>(asked));
}

Json first_result(const Json& answer) {
  auto results = answer.find("results");
  if (results == answer.end() || !pytext::truthy(*results)) return Json::object();
  if (!results->is_array()) throw std::runtime_error("The agent's results are not a list");
  const Json& first = results->front();
  if (!first.is_object()) throw std::runtime_error("The agent's first result is not an object");
  return first;
}

// The member when it is true-valued, else `fallback`.
Json member_or(const Json& object, const char* name, Json fallback) {
  auto it = object.find(name);
  return it != object.end() && pytext::truthy(*it) ? *it : fallback;
}

bool succeeded(const Json& result) {
  return pytext::truthy(member_or(result, "success", false));
}

// A field of the control body: its trimmed text, or `fallback` when it is absent or false-valued.
std::string body_text(const Json& body, const char* name, const std::string& fallback) {
  Json value = member_or(body, name, fallback);
  return pytext::strip(field_text(value, name));
}

int log_lines(const http::Request& request) {
  const std::string text = request.args().value("lines");
  std::optional<int64_t> lines = text.empty() ? DEFAULT_LOG_LINES : pytext::to_int(text);
  if (!lines) return DEFAULT_LOG_LINES;
  return static_cast<int>(std::clamp<int64_t>(*lines, MIN_LOG_LINES, MAX_LOG_LINES));
}

http::Response agent_failure(const char* message, const std::exception& e) {
  return http::Response::json(
      {{"success", false}, {"message", message}, {"details", db::shown_error_text(e)}}, 502);
}

}  // namespace

http::Response api_node_services_status(http::Request& request, db::Database& db,
                                        const NodeServiceLimits& limits) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return refusal(404, "Node not found.");
  const std::string address = nodes::get_node_agent_ip(*node);
  if (address.empty()) return refusal(400, "Target IP is missing.");
  try {
    auto asked = ask_agent(address, std::nullopt, limits.status);
    if (auto* refused = std::get_if<http::Response>(&asked)) return std::move(*refused);
    const Json& doc = std::get<Json>(asked);
    Json reply = {{"success", true}, {"node_id", node->id}, {"node_name", node->name}};
    for (const char* name : {"cpu", "ram", "disk"}) {
      reply[name] = doc.contains(name) ? doc.at(name) : Json(nullptr);
    }
    for (const char* name : {"services", "openvpn_ports", "wireguard"}) {
      reply[name] = member_or(doc, name, Json::object());
    }
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    return agent_failure("Failed to fetch agent status.", e);
  }
}

http::Response api_node_service_control(http::Request& request, db::Database& db,
                                        const NodeServiceLimits& limits) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return refusal(404, "Node not found.");
  Json body = request.json_silent();
  if (!pytext::truthy(body)) body = Json::object();
  object_or_refuse(body);
  const std::string unit = body_text(body, "unit", "");
  const std::string action = pytext::lower(body_text(body, "action", "restart"));
  if (unit.empty()) return refusal(400, "Missing unit.");
  if (action != "start" && action != "stop" && action != "restart") {
    return refusal(400, "Invalid action.");
  }
  const std::string address = nodes::get_node_agent_ip(*node);
  if (address.empty()) return refusal(400, "Target IP is missing.");
  // A unit stopped or restarted by the agent may end sessions: their counters are read first.
  if (action != "start") {
    nodes::read_before_sessions_end("the " + action + " of " + unit + " on node " + node->name);
  }
  try {
    auto asked =
        ask_command(address, {{"command", "service_control"}, {"unit", unit}, {"action", action}},
                    limits.command);
    if (auto* refused = std::get_if<http::Response>(&asked)) return std::move(*refused);
    const Json& first = std::get<Json>(asked);
    return http::Response::json({{"success", succeeded(first)},
                                 {"message", member_or(first, "message", "")},
                                 {"unit", unit},
                                 {"action", action},
                                 {"details", member_or(first, "details", "")}});
  } catch (const std::exception& e) {
    return agent_failure("Failed to control service.", e);
  }
}

http::Response api_node_service_logs(http::Request& request, db::Database& db,
                                     const NodeServiceLimits& limits) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return refusal(404, "Node not found.");
  const std::string unit = pytext::strip(request.args().value("unit"));
  const int lines = log_lines(request);
  if (unit.empty()) return refusal(400, "Missing unit.");
  const std::string address = nodes::get_node_agent_ip(*node);
  if (address.empty()) return refusal(400, "Target IP is missing.");
  try {
    auto asked = ask_command(
        address, {{"command", "service_logs"}, {"unit", unit}, {"lines", lines}}, limits.command);
    if (auto* refused = std::get_if<http::Response>(&asked)) return std::move(*refused);
    const Json& first = std::get<Json>(asked);
    auto output = first.find("output");
    Json logs =
        output != first.end() && output->is_string() ? *output : member_or(first, "message", "");
    return http::Response::json({{"success", succeeded(first)},
                                 {"unit", unit},
                                 {"lines", lines},
                                 {"logs", logs},
                                 {"message", member_or(first, "message", "")},
                                 {"details", member_or(first, "details", "")}});
  } catch (const std::exception& e) {
    return agent_failure("Failed to fetch service logs.", e);
  }
}

}  // namespace tarvo::web

#include "nodes/agent_channel.hpp"

#include <mutex>

#include "base/log.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::nodes {

httpclient::Request agent_command_request(const std::string& address,
                                          const pyjson::Json& commands) {
  httpclient::Request request;
  request.method = "POST";
  request.url = agent_url(address, "/api/execute_commands");
  request.set_json_text(pyjson::dumps(pyjson::Json{{"commands", commands}}));
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(30);
  return request;
}

namespace {

// The transport's failure cool-down holds wherever the channel is linked.
[[maybe_unused]] const bool g_cooldown_in_force = (install_agent_cooldown(), true);

std::mutex g_hooks_lock;
AgentSendHooks g_hooks;

AgentSendHooks hooks() {
  std::lock_guard lock(g_hooks_lock);
  return g_hooks;
}

httpclient::Response send_raw(httpclient::Client& client, const std::string& address,
                              const pyjson::Json& commands) {
  httpclient::Response response;
  if (address.empty() || !commands.is_array()) return response;
  try {
    httpclient::Request request = agent_command_request(address, commands);
    request.connect_retries = NODE_SESSION_CONNECT_RETRIES;
    response = client.send(request);
  } catch (const std::exception& e) {
    response = httpclient::Response{};
    response.error_text = e.what();
  }
  return response;
}

httpclient::Response send_tracked(httpclient::Client& client, const std::string& address,
                                  const pyjson::Json& commands) {
  AgentSendHooks h = hooks();
  pyjson::Json tracked = h.begin ? h.begin(address, commands) : pyjson::Json();
  httpclient::Response response;
  try {
    response = send_raw(client, address, commands);
  } catch (...) {
    if (h.end) h.end(tracked, false);
    throw;
  }
  if (h.end) h.end(tracked, delivered(response));
  return response;
}

}  // namespace

void set_agent_send_hooks(AgentSendHooks hooks) {
  std::lock_guard lock(g_hooks_lock);
  g_hooks = std::move(hooks);
}

std::string agent_url(const std::string& address, const std::string& path) {
  return "http://" + address + ":" + std::to_string(AGENT_PORT) + path;
}

bool delivered(const httpclient::Response& response) {
  return response.answered() && response.status == 200;
}

httpclient::Response send_command_batch(httpclient::Client& client, const std::string& address,
                                        const pyjson::Json& commands) {
  return send_tracked(client, address, commands);
}

bool send_command_to_node_agent(httpclient::Client& client, const core::Node& node,
                                const pyjson::Json& commands) {
  return delivered(send_tracked(client, get_node_agent_ip(node), commands));
}

bool send_command_to_node_agent(httpclient::Client& client, const pyjson::Json& record,
                                const pyjson::Json& commands) {
  if (!record.is_object() || record.empty()) return false;
  auto ip = record.find("ip");
  std::string address;
  if (ip != record.end()) {
    if (!ip->is_string()) return false;
    address = ip->get<std::string>();
  } else {
    auto field = record.find("ip_address");
    if (field == record.end() || !field->is_string()) return false;
    address = field->get<std::string>();
  }
  return delivered(send_tracked(client, address, commands));
}

std::optional<std::string> safe_node_request(const std::string& ip, const std::string& command,
                                             double timeout) {
  httpclient::Client once;
  httpclient::Request request;
  request.method = "POST";
  request.url = "http://" + ip + ":7505";
  request.body = command;
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.deadline = limit;
  httpclient::Response response = once.send(request);
  if (response.answered()) return response.body;
  bool connect_timeout = response.error == httpclient::ErrorKind::connect_failed &&
                         response.error_text.find("timed out") != std::string::npos;
  if (response.error == httpclient::ErrorKind::timed_out || connect_timeout) return std::nullopt;
  log::error("Request to {} failed: {}", log::shown(ip), response.error_text);
  return std::nullopt;
}

}  // namespace tarvo::nodes

#include "protocols/wireguard/wg1/peer_push.hpp"

#include <chrono>
#include <exception>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pytext.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;

// The text of the first truthy member among `keys`, trimmed; "" when none is.
std::string first_text(const Json& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = entry.find(key);
    if (it != entry.end() && pytext::truthy(*it)) return pytext::strip(pytext::str(*it));
  }
  return "";
}

[[noreturn]] void agent_failed(const std::string& reason) {
  throw Wg1PushError("Agent sync failed: " + reason);
}

}  // namespace

Json wg1_push_peer_list(const std::string& store_text, const UsernameFilter& allowed) {
  try {
    Json store = pyjson::loads(store_text);
    Json peers = Json::array();
    if (store.is_object()) {
      for (const auto& [name, entry] : store.items()) {
        if (!entry.is_object()) continue;
        peers.push_back({{"username", name},
                         {"public_key", first_text(entry, {"public_key"})},
                         {"allowed_ips", first_text(entry, {"allowed_ip", "allowed_ips"})}});
      }
    } else if (store.is_array()) {
      peers = store;
    } else {
      // An empty list would take every peer off the node.
      throw std::runtime_error("the top level is neither an object nor an array");
    }
    if (!allowed) return peers;
    Json kept = Json::array();
    for (const Json& peer : peers) {
      if (!peer.is_object())
        throw std::runtime_error("a peer is not an object: " + pytext::str(peer));
      auto name = peer.find("username");
      if (name != peer.end() && name->is_string() && allowed->count(name->get<std::string>()))
        kept.push_back(peer);
    }
    return kept;
  } catch (const std::exception& e) {
    throw Wg1PushError(std::string("Invalid local wg1_peers.json: ") + e.what());
  }
}

void wg1_check_agent_reply(int status, const std::string& body) {
  if (status != 200) agent_failed("HTTP " + std::to_string(status));
  Json reply;
  try {
    reply = pyjson::loads(body);
  } catch (const std::exception& e) {
    agent_failed(e.what());
  }
  if (reply.is_object()) {
    Json results = Json::array();
    if (auto it = reply.find("results"); it != reply.end()) results = *it;
    if (results.is_array() && !results.empty() && results.front().is_object()) {
      const Json& first = results.front();
      auto success = first.find("success");
      if (success != first.end() && success->is_boolean() && success->get<bool>()) return;
      auto message = first.find("message");
      agent_failed(message != first.end() && pytext::truthy(*message) ? pytext::str(*message)
                                                                      : "Unknown error");
    }
    auto success = reply.find("success");
    if (success != reply.end() && success->is_boolean() && success->get<bool>()) return;
  }
  agent_failed("Invalid agent response: " + pytext::str(reply));
}

bool copy_wg1_conf_and_peers_json_to_node(httpclient::Client& client, const core::Node* node,
                                          const UsernameFilter& allowed_usernames) {
  if (!node) return false;
  std::optional<std::string> bytes = files::read_own(WG1_PEERS_DB, files::OWN_STORE_LIMIT);
  if (!bytes) return false;
  Json peers = wg1_push_peer_list(pytext::decode_ignore(*bytes), allowed_usernames);

  Json command = {{"command", "wg1_sync_peers"}, {"peers", peers}, {"remove_unknown", true}};
  httpclient::Request request;
  request.method = "POST";
  request.url = nodes::agent_url(nodes::get_node_agent_ip(*node), "/");
  request.set_json_text(pyjson::dumps(Json{{"commands", Json::array({command})}}));
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(WG1_PUSH_TIMEOUT * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.connect_retries = nodes::NODE_SESSION_CONNECT_RETRIES;
  httpclient::Response response = client.send(request);
  if (!response.answered()) agent_failed(response.error_text);
  wg1_check_agent_reply(response.status, response.body);
  return true;
}

bool sync_all_wg1_peers_to_node(httpclient::Client& client, const core::Node* node,
                                const UsernameFilter& allowed_usernames) {
  if (!node) return false;
  try {
    return copy_wg1_conf_and_peers_json_to_node(client, node, allowed_usernames);
  } catch (const std::exception& e) {
    log::error("WG1 file sync to node failed: {}", e.what());
    return false;
  }
}

std::pair<bool, int64_t> sync_all_wg1_peers_to_node_ex(httpclient::Client& client,
                                                       const core::Node* node) {
  if (!node) return {false, 0};
  bool ok = false;
  try {
    ok = copy_wg1_conf_and_peers_json_to_node(client, node);
  } catch (const std::exception& e) {
    log::error("WG1 file sync to node failed: {}", e.what());
    return {false, 0};
  }
  int64_t count = 0;
  try {
    if (std::optional<std::string> bytes = files::read_own(WG1_PEERS_DB, files::OWN_STORE_LIMIT)) {
      Json store = pyjson::loads(pytext::decode_ignore(*bytes));
      if (store.is_object()) count = static_cast<int64_t>(store.size());
    }
  } catch (const std::exception&) {
    count = 0;
  }
  return {ok, count};
}

}  // namespace tarvo::wireguard

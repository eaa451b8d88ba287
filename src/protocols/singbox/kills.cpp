#include "protocols/singbox/kills.hpp"

#include <arpa/inet.h>

#include <functional>

#include "base/pytext.hpp"
#include "http/urlcode.hpp"
#include "protocols/singbox/snapshot.hpp"

namespace tarvo::singbox {
namespace {

// The "connections" list of a snapshot; nullptr when it has none.
const Json* connections_of(const Json* snapshot) {
  if (!snapshot || !pytext::truthy(*snapshot)) return nullptr;
  if (!snapshot->is_object()) throw std::runtime_error("sing-box snapshot is not an object");
  auto it = snapshot->find("connections");
  if (it == snapshot->end() || !pytext::truthy(*it)) return nullptr;
  if (!it->is_array()) throw std::runtime_error("sing-box connections are not a list");
  return &*it;
}

// Sends the close request of one connection; true when sing-box answered 2xx.
bool close_connection(const Json& conn) {
  auto id = conn.find("id");
  if (id == conn.end() || !pytext::truthy(*id)) return false;
  std::string text = id->is_string() ? id->get<std::string>() : pytext::str(*id);
  if (text.empty()) return false;
  httpclient::Response response = singbox_local_api_client().send(
      singbox_clash_request("DELETE", singbox_connection_path(text)));
  return response.success();
}

// Closes the user's connections that `select` accepts (it sees the connection).
int close_matching(std::string_view username, const std::function<bool(const Json&)>& select) {
  try {
    TagToUser tag_to_user = singbox_local_tag_to_single_user();
    std::shared_ptr<const Json> snapshot = singbox_clash_connections_local();
    const Json* conns = connections_of(snapshot.get());
    if (!conns) return 0;
    int count = 0;
    for (const auto& conn : *conns) {
      if (!select(conn)) continue;
      auto user = singbox_conn_username(conn, tag_to_user);
      if (!user || *user != username) continue;
      if (close_connection(conn)) ++count;
    }
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string singbox_connection_path(std::string_view id) {
  return "/connections/" + http::url_quote(id, "");
}

std::string singbox_strip_port(std::string_view address) {
  std::string text(address);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string::npos) return text.substr(1, close - 1);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return text;
  auto colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

int disconnect_singbox_user_local(std::string_view username) {
  return close_matching(username, [](const Json&) { return true; });
}

int disconnect_singbox_connections_by_ip(std::string_view username, std::string_view source_ip) {
  if (source_ip.empty()) return disconnect_singbox_user_local(username);
  std::string target = singbox_strip_port(source_ip);
  return close_matching(username, [&](const Json& conn) {
    if (!conn.is_object()) throw std::runtime_error("sing-box connection is not an object");
    auto meta = conn.find("metadata");
    if (meta == conn.end()) return false;  // no metadata: no address to match
    if (!meta->is_object())
      throw std::runtime_error("sing-box connection metadata is not an object");
    auto ip = meta->find("sourceIP");
    return ip != meta->end() && ip->is_string() && ip->get_ref<const std::string&>() == target;
  });
}

}  // namespace tarvo::singbox

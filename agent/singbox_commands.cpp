#include "agent/singbox_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/singbox_inbound_commands.hpp"
#include "agent/singbox_node_config.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "http/urlcode.hpp"
#include "protocols/singbox/inbound_users.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

// ---- fields ----

std::string text_field(const Json& command, const char* name) {
  auto it = command.find(name);
  if (it == command.end() || !it->is_string()) fail(fmt::format("\"{}\" must be text", name));
  return it->get<std::string>();
}

std::string username_field(const Json& command) {
  std::string name = pytext::strip(text_field(command, "username"));
  if (name.empty()) fail("\"username\" must not be empty");
  return name;
}

std::string tag_field(const Json& command) {
  std::string tag = text_field(command, "inbound_tag");
  if (tag.empty()) fail("\"inbound_tag\" must not be empty");
  return tag;
}

std::optional<std::string> flow_field(const Json& command) {
  auto it = command.find("flow");
  if (it == command.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail("\"flow\" must be text or null");
  return it->get<std::string>();
}

// ---- the configuration file ----

Json& find_inbound(Json& doc, const std::string& tag) {
  auto inbounds = doc.find("inbounds");
  if (inbounds != doc.end() && inbounds->is_array()) {
    for (Json& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      auto it = inbound.find("tag");
      if (it != inbound.end() && it->is_string() && it->get<std::string>() == tag) return inbound;
    }
  }
  fail("Inbound " + tag + " not found");
}

// The inbound's users list, created (as its last member) when missing or null.
Json& users_of(Json& inbound, const std::string& tag) {
  auto it = inbound.find("users");
  if (it == inbound.end() || it->is_null()) {
    inbound["users"] = Json::array();
    return inbound["users"];
  }
  if (!it->is_array()) fail("Inbound " + tag + " has a \"users\" member that is not a list");
  return *it;
}

// Equal for two user lists exactly when they hold the same entries, in any order: the sorted
// texts of the object entries, members sorted at every level.
std::vector<std::string> users_signature(const Json& users) {
  std::vector<std::string> texts;
  if (!users.is_array()) return texts;
  for (const Json& entry : users) {
    if (entry.is_object()) {
      texts.push_back(pyjson::dumps(entry, {.ensure_ascii = false, .sort_keys = true}));
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// ---- commands ----

Json singbox_user_action(const Json& command) {
  std::string name = username_field(command);
  std::string tag = tag_field(command);
  std::string action = text_field(command, "action");
  bool add = action == "add" || action == "update";
  if (!add && action != "delete") fail("\"action\" must be \"add\" or \"delete\"");
  std::string credential;
  std::optional<std::string> flow;
  if (add) {
    credential = text_field(command, "credential");
    if (credential.empty()) fail("\"credential\" must not be empty");
    flow = flow_field(command);
  }

  std::lock_guard lock(singbox_file_lock());
  SingboxFile loaded = load_singbox_file();
  Json doc = loaded.doc;
  Json& inbound = find_inbound(doc, tag);
  bool had_users = inbound.contains("users") && !inbound["users"].is_null();
  if (!add && !had_users) {
    reload_singbox_if_owed();
    return Json{{"success", true}, {"message", "No entry of " + name + " in " + tag}};
  }
  Json& users = users_of(inbound, tag);
  const auto before = users_signature(users);
  Json kept = Json::array();
  for (Json& entry : users) {
    bool same_name = entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
                     entry["name"].get<std::string>() == name;
    if (!same_name) kept.push_back(std::move(entry));
  }
  if (add) {
    auto type = inbound.find("type");
    kept.push_back(singbox::singbox_user_entry(
        type != inbound.end() && type->is_string() ? type->get<std::string>() : std::string(), name,
        credential, flow));
  }
  users = std::move(kept);
  if (users_signature(users) == before) {
    reload_singbox_if_owed();
    return Json{{"success", true}, {"message", "Users of " + tag + " unchanged"}};
  }
  save_singbox_file(loaded, doc);
  return Json{{"success", true},
              {"message", fmt::format("{} {} {}", add ? "Added" : "Removed", name,
                                      add ? "to " + tag : "from " + tag)}};
}

Json singbox_sync_inbound_users(const Json& command) {
  std::string tag = tag_field(command);
  auto it = command.find("users");
  if (it == command.end() || !it->is_array()) fail("\"users\" must be a list");
  for (size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_object()) fail(fmt::format("User {} is not an object", i + 1));
  }
  const Json& wanted = *it;

  std::lock_guard lock(singbox_file_lock());
  SingboxFile loaded = load_singbox_file();
  Json doc = loaded.doc;
  Json& inbound = find_inbound(doc, tag);
  auto current = inbound.find("users");
  if (current != inbound.end() && !current->is_null() && !current->is_array()) {
    fail("Inbound " + tag + " has a \"users\" member that is not a list");
  }
  const Json none = Json::array();
  const Json& have = current == inbound.end() || current->is_null() ? none : *current;
  if (users_signature(have) == users_signature(wanted)) {
    reload_singbox_if_owed();
    return Json{{"success", true}, {"message", "Users of " + tag + " unchanged"}};
  }
  inbound["users"] = wanted;
  save_singbox_file(loaded, doc);
  return Json{{"success", true},
              {"message", fmt::format("{} now has {} users", tag, wanted.size())}};
}

// ---- live connections ----

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// "http://<controller>" when the controller is a loopback address with a port ("127.0.0.1:9190",
// "[::1]:9190"); the API's secret must not go anywhere else.
std::string controller_base(const std::string& controller) {
  auto refuse = [&controller]() -> std::string {
    fail("The Clash API controller " + controller + " is not a loopback address with a port");
  };
  size_t colon = controller.rfind(':');
  if (colon == std::string::npos) return refuse();
  std::string host = controller.substr(0, colon);
  std::string port = controller.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse();
  }
  int number = std::stoi(port);
  if (number < 1 || number > 65535) return refuse();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&address)) {
      return refuse();
    }
  } else {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
      return refuse();
    }
  }
  return "http://" + host + ":" + port;
}

// Inbound tag -> its user's name, for the inbounds that have exactly one named user.
std::map<std::string, std::string> single_user_inbounds(const Json& doc) {
  std::map<std::string, std::string> map;
  const Json* inbounds = member(doc, "inbounds");
  if (!inbounds || !inbounds->is_array()) return map;
  for (const Json& inbound : *inbounds) {
    std::string tag = text_member(inbound, "tag");
    const Json* users = member(inbound, "users");
    if (tag.empty() || !users || !users->is_array() || users->size() != 1) continue;
    std::string name = text_member((*users)[0], "name");
    if (!name.empty()) map[tag] = name;
  }
  return map;
}

// The user of one connection: the user the inbound authenticated, when the server reports it,
// else the one user of the inbound it arrived on ("type" is "<type>/<tag>").
std::string connection_user(const Json& connection,
                            const std::map<std::string, std::string>& single_users) {
  const Json* metadata = member(connection, "metadata");
  if (!metadata) return "";
  for (const char* name : {"inboundUser", "user"}) {
    std::string user = text_member(*metadata, name);
    if (!user.empty()) return user;
  }
  std::string type = text_member(*metadata, "type");
  size_t slash = type.find('/');
  if (slash == std::string::npos) return "";
  auto it = single_users.find(type.substr(slash + 1));
  return it == single_users.end() ? "" : it->second;
}

httpclient::Client& clash_client() {
  static httpclient::Client client;
  return client;
}

httpclient::Request clash_request(std::string method, std::string url, const std::string& secret) {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = std::chrono::milliseconds(3000);
  request.read_timeout = std::chrono::milliseconds(5000);
  if (!secret.empty()) request.headers.add("Authorization", "Bearer " + secret);
  return request;
}

// The Clash API of the node's server as the configuration names it.
struct ClashApi {
  std::string base;
  std::string secret;
};

ClashApi clash_api_of(const Json& doc) {
  const Json* clash = member(doc, "experimental");
  clash = clash ? member(*clash, "clash_api") : nullptr;
  std::string controller = clash ? text_member(*clash, "external_controller") : "";
  if (controller.empty()) controller = SINGBOX_AGENT_DEFAULT_CONTROLLER;
  std::string secret = clash ? text_member(*clash, "secret") : "";
  if (std::any_of(secret.begin(), secret.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    fail("The Clash API secret holds control characters");
  }
  return {controller_base(controller), secret};
}

Json connections_of(const ClashApi& api) {
  httpclient::Response listing =
      clash_client().send(clash_request("GET", api.base + "/connections", api.secret));
  if (!listing.success()) {
    fail(listing.answered()
             ? fmt::format("The Clash API answered status {}", listing.status)
             : fmt::format("The Clash API cannot be reached: {}", listing.error_text));
  }
  std::optional<Json> body;
  try {
    body = pyjson::loads(listing.body);
  } catch (const std::exception&) {
  }
  const Json* connections = body ? member(*body, "connections") : nullptr;
  if (!body || !body->is_object() ||
      (connections && !connections->is_null() && !connections->is_array())) {
    fail("The Clash API gave no connection list");
  }
  return std::move(*body);
}

Json singbox_kill_user(const Json& command) {
  std::string name = username_field(command);
  SingboxFile loaded = load_singbox_file();
  ClashApi api = clash_api_of(loaded.doc);
  auto single_users = single_user_inbounds(loaded.doc);
  Json body = connections_of(api);
  const Json* connections = member(body, "connections");
  int closed = 0;
  if (connections && connections->is_array()) {
    for (const Json& connection : *connections) {
      if (connection_user(connection, single_users) != name) continue;
      std::string id = text_member(connection, "id");
      if (id.empty()) continue;
      httpclient::Response reply = clash_client().send(clash_request(
          "DELETE", api.base + "/connections/" + http::url_quote(id, ""), api.secret));
      if (reply.success()) ++closed;
    }
  }
  return Json{{"success", true},
              {"message", fmt::format("Closed {} connections of {}", closed, name)},
              {"closed", closed}};
}

}  // namespace

pyjson::Json singbox_node_config() {
  return load_singbox_file().doc;
}

pyjson::Json singbox_node_connections(const pyjson::Json& config) {
  return connections_of(clash_api_of(config));
}

void add_singbox_commands(CommandRegistry& registry) {
  registry.add("singbox_user_action", singbox_user_action);
  registry.add("singbox_sync_inbound_users", singbox_sync_inbound_users);
  registry.add("singbox_kill_user", singbox_kill_user);
  add_singbox_inbound_commands(registry);
}

}  // namespace tarvo::agent

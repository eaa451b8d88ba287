#include "nodes/wg/agent_keys.hpp"

#include <chrono>
#include <exception>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "nodes/wg/identity_reconcile.hpp"
#include "nodes/wg/identity_registry.hpp"

namespace tarvo::nodes {
namespace {

// A member of a map; null when the value is not a map or lacks it.
pyjson::Json member(const pyjson::Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? pyjson::Json() : *it;
}

// The named instance entry, or null.
pyjson::Json instance_entry(const std::optional<pyjson::Json>& status, const std::string& name) {
  if (!status || !status->is_object()) return nullptr;
  pyjson::Json instances = member(member(member(*status, "services"), "wireguard"), "instances");
  if (!instances.is_array()) return nullptr;
  for (const auto& entry : instances) {
    if (!entry.is_object()) continue;
    auto n = entry.find("name");
    if (n != entry.end() && n->is_string() && n->get<std::string>() == name) return entry;
  }
  return nullptr;
}

// A reported key as text; nothing when it is missing, null, false or empty.
std::optional<std::string> key_text(const pyjson::Json& value) {
  if (!pytext::truthy(value)) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

}  // namespace

std::optional<pyjson::Json> node_agent_get_status(const core::Node& node, double timeout_val) {
  try {
    std::string address = get_node_agent_ip(node);
    if (address.empty()) return std::nullopt;
    httpclient::Client once;
    httpclient::Request request;
    request.url = agent_url(address, "/");
    auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_val * 1000));
    request.connect_timeout = limit;
    request.read_timeout = limit;
    httpclient::Response response = once.send(request);
    if (!response.answered() || response.status != 200) return std::nullopt;
    return pyjson::loads(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

pyjson::Json wg_instance_reported_public_key(const std::optional<pyjson::Json>& status,
                                             const std::string& instance_name) {
  return member(instance_entry(status, instance_name), "public_key");
}

pyjson::Json wg_instance_reported_key_state(const std::optional<pyjson::Json>& status,
                                            const std::string& instance_name) {
  return member(instance_entry(status, instance_name), "key_state");
}

void wg_node_cache_wg1_public_key(db::Database& db, core::Node& node,
                                  const std::string& public_key) {
  {
    db::UnitOfWork uow(db);
    try {
      db::execute(uow, "UPDATE node SET wg1_public_key = :key WHERE id = :id",
                  {{"key", public_key}, {"id", node.id}});
      uow.commit();
    } catch (const std::exception&) {
      uow.rollback();
    }
  }
  node.wg1_public_key = public_key;
}

std::optional<std::string> wg_node_wg1_identity_refresh(db::Database& db, core::Node& node,
                                                        const std::optional<pyjson::Json>& status) {
  pyjson::Json reported, key_state;
  if (status && status->is_object()) {
    pyjson::Json wireguard = member(*status, "wireguard");
    if (auto text = key_text(member(wireguard, "public_key"))) reported = *text;
    key_state = member(wireguard, "key_state");
  }
  std::optional<core::WgServerIdentity> row;
  try {
    row = wg_node_identity_reconcile(db, node, "wg1", reported, key_state);
  } catch (const std::exception& e) {
    log::error("[WG-Identity] wg1 check failed for node {}: {}",
               log::shown(node.name.empty() ? "?" : node.name), e.what());
  }
  std::string public_key = row                    ? row->public_key
                           : reported.is_string() ? reported.get<std::string>()
                                                  : "";
  if (!public_key.empty() && node.wg1_public_key != public_key) {
    wg_node_cache_wg1_public_key(db, node, public_key);
  }
  if (!public_key.empty()) return public_key;
  return node.wg1_public_key;
}

std::optional<std::string> ensure_node_wg1_public_key(db::Database& db, core::Node& node) {
  if (node.wg1_public_key && !node.wg1_public_key->empty()) return node.wg1_public_key;
  if (auto registered = wg_node_identity_lookup(db, node, "wg1")) {
    wg_node_cache_wg1_public_key(db, node, registered->public_key);
    return registered->public_key;
  }
  std::optional<pyjson::Json> status = node_agent_get_status(node);
  if (!status || !status->is_object() || status->empty()) return std::nullopt;
  auto reported = key_text(member(member(*status, "wireguard"), "public_key"));
  if (!reported) return std::nullopt;
  wg_node_cache_wg1_public_key(db, node, *reported);
  return reported;
}

std::optional<std::string> refresh_node_wg1_public_key(db::Database& db, core::Node& node) {
  return wg_node_wg1_identity_refresh(db, node, node_agent_get_status(node));
}

std::optional<std::string> wg_instance_get_node_public_key(db::Database& db, const core::Node& node,
                                                           const std::string& instance_name) {
  if (auto registered = wg_node_identity_lookup(db, node, instance_name)) {
    return registered->public_key;
  }
  return key_text(wg_instance_reported_public_key(node_agent_get_status(node), instance_name));
}

}  // namespace tarvo::nodes

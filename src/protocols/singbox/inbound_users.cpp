#include "protocols/singbox/inbound_users.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/reload.hpp"

namespace tarvo::singbox {
namespace {

// The first inbound of the document with the tag, or nullptr. An element met before it that
// is not an object means a damaged list, which stops the edit.
Json* find_inbound(Json& config, const std::string& tag) {
  auto it = config.find("inbounds");
  if (it == config.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::runtime_error("sing-box configuration: inbounds is not a list");
  for (auto& inbound : *it) {
    if (!inbound.is_object())
      throw std::runtime_error("sing-box configuration: an inbound is not an object");
    auto found = inbound.find("tag");
    if (found != inbound.end() && found->is_string() && found->get_ref<const std::string&>() == tag)
      return &inbound;
  }
  return nullptr;
}

std::string inbound_type(const Json& inbound) {
  auto it = inbound.find("type");
  return it != inbound.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> singbox_users_signature(const Json& users) {
  std::vector<std::string> texts;
  if (!users.is_array()) return texts;
  texts.reserve(users.size());
  for (const auto& entry : users)
    if (entry.is_object())
      texts.push_back(pyjson::dumps(entry, {.ensure_ascii = false, .sort_keys = true}));
  std::sort(texts.begin(), texts.end());
  return texts;
}

Json singbox_user_entry(const std::string& type, const std::string& name,
                        const std::string& credential, const std::optional<std::string>& flow) {
  Json entry = Json::object();
  entry["name"] = name;
  if (type == "vless" || type == "vmess") {
    entry["uuid"] = credential;
    if (type == "vless" && flow && !flow->empty()) entry["flow"] = *flow;
  } else {
    entry["password"] = credential;
  }
  return entry;
}

bool manage_singbox_user_local_single(std::string_view username, const std::string& inbound_tag,
                                      const std::optional<std::string>& credential,
                                      const std::string& action,
                                      const std::optional<std::string>& flow) {
  const std::string name = pytext::strip(username);
  if (name.empty()) return false;
  {
    std::lock_guard lock(singbox_local_db_lock());
    Json config = singbox_load_config();
    Json* target = find_inbound(config, inbound_tag);
    if (!target) return false;
    bool had_users = target->contains("users");
    Json& users = (*target)["users"];
    if (!had_users) users = Json::array();
    if (!users.is_array())
      throw std::runtime_error("sing-box configuration: users of " + inbound_tag +
                               " is not a list");
    auto before = singbox_users_signature(users);
    Json kept = Json::array();
    for (auto& entry : users) {
      if (!entry.is_object())
        throw std::runtime_error("sing-box configuration: a user of " + inbound_tag +
                                 " is not an object");
      auto entry_name = entry.find("name");
      if (entry_name != entry.end() && entry_name->is_string() &&
          entry_name->get_ref<const std::string&>() == name)
        continue;
      kept.push_back(std::move(entry));
    }
    if (action == "add" || action == "update") {
      if (!credential || credential->empty()) {
        log::error("manage_singbox_user_local_single: empty credential for {}/{}", log::shown(name),
                   log::shown(inbound_tag));
        return false;
      }
      kept.push_back(singbox_user_entry(inbound_type(*target), name, *credential, flow));
    } else if (action != "delete") {
      return false;
    }
    users = std::move(kept);
    if (singbox_users_signature(users) != before) singbox_save_config(config);
  }
  return singbox_reload_service();
}

bool singbox_sync_inbound_users_local(const std::string& inbound_tag, const Json& users) {
  {
    std::lock_guard lock(singbox_local_db_lock());
    Json config = singbox_load_config();
    Json* target = find_inbound(config, inbound_tag);
    if (!target) return false;
    auto it = target->find("users");
    Json current = it == target->end() ? Json::array() : *it;
    if (singbox_users_signature(current) != singbox_users_signature(users)) {
      (*target)["users"] = users;
      singbox_save_config(config);
    }
  }
  return singbox_reload_service();
}

}  // namespace tarvo::singbox

#include "protocols/singbox/inbound_local.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/reload.hpp"

namespace tarvo::singbox {
namespace {

// Load, change and save under the configuration lock, then reload outside it. False (logged by
// `what`) when the change or the save throws.
template <typename Change>
bool change_local_config(const char* what, const std::string& tag, Change&& change) {
  try {
    std::lock_guard lock(singbox_local_db_lock());
    Json config = singbox_load_config();
    change(config);
    singbox_save_config(config);
  } catch (const std::exception& e) {
    log::error("sing-box local {} failed for {}: {}", what, log::shown(tag), e.what());
    return false;
  }
  return singbox_reload_service();
}

}  // namespace

size_t drop_singbox_inbound(Json& config, const std::string& tag) {
  auto it = config.find("inbounds");
  if (it == config.end()) {
    config["inbounds"] = Json::array();
    return 0;
  }
  if (!it->is_array()) throw std::runtime_error("\"inbounds\" is not a list");
  for (const Json& item : *it) {
    if (!item.is_object())
      throw std::runtime_error("\"inbounds\" holds an entry that is not an object");
  }
  Json kept = Json::array();
  size_t dropped = 0;
  for (Json& item : *it) {
    auto item_tag = item.find("tag");
    if (item_tag != item.end() && item_tag->is_string() && item_tag->get<std::string>() == tag) {
      ++dropped;
    } else {
      kept.push_back(std::move(item));
    }
  }
  *it = std::move(kept);
  return dropped;
}

void put_singbox_inbound(Json& config, Json definition) {
  drop_singbox_inbound(config, definition.at("tag").get<std::string>());
  config["inbounds"].push_back(std::move(definition));
}

bool provision_singbox_inbound_local(const core::SingboxInbound& inbound) {
  return change_local_config("provision", inbound.tag, [&](Json& config) {
    Json definition = singbox_inbound_definition(inbound);
    put_singbox_inbound(config, std::move(definition));
  });
}

bool remove_singbox_inbound_local(const std::string& inbound_tag) {
  return change_local_config("remove", inbound_tag,
                             [&](Json& config) { drop_singbox_inbound(config, inbound_tag); });
}

}  // namespace tarvo::singbox

#include "protocols/singbox/singbox_inbound_local.hpp"

#include <mutex>

#include "base/log.hpp"
#include "protocols/singbox/singbox_config.hpp"
#include "protocols/singbox/singbox_reload.hpp"

namespace tarvo::singbox {

Json singbox_inbound_definition(const core::SingboxInbound& inbound) {
  Json definition = Json::object();
  definition["type"] = inbound.type;
  definition["tag"] = inbound.tag;
  definition["listen"] = "::";
  definition["listen_port"] = inbound.listen_port;
  definition["users"] = Json::array();
  return definition;
}

bool provision_singbox_inbound_local(const core::SingboxInbound& inbound) {
  try {
    {
      std::lock_guard lock(singbox_local_db_lock());
      Json config = singbox_load_config();
      Json kept = Json::array();
      auto it = config.find("inbounds");
      if (it != config.end() && it->is_array()) {
        for (auto& item : *it) {
          bool same = item.is_object() && item.contains("tag") && item["tag"] == inbound.tag;
          if (!same) kept.push_back(std::move(item));
        }
      }
      kept.push_back(singbox_inbound_definition(inbound));
      config["inbounds"] = std::move(kept);
      singbox_save_config(config);
    }
    return singbox_reload_service();
  } catch (const std::exception& e) {
    log::error("sing-box local provision failed for {}: {}", inbound.tag, e.what());
    return false;
  }
}

}  // namespace tarvo::singbox

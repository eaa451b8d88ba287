#include "web/instances/singbox_inbounds/sync_api.hpp"

#include <exception>

#include "base/log.hpp"
#include "router/singbox_binary.hpp"
#include "router/singbox_update.hpp"
#include "router/sources.hpp"

namespace tarvo::web {

http::Response api_singbox_sync_check(http::Request&) {
  if (router::singbox_binary_manifest_url().empty()) {
    return http::Response::json(
        {{"success", false}, {"message", router::SINGBOX_NO_UPDATE_SERVER}});
  }
  try {
    const router::SingboxSyncStatus status = router::singbox_binary_sync_status();
    if (!status.manifest_reachable) {
      return http::Response::json(
          {{"success", false},
           {"message", "Could not reach the update server (" +
                           router::singbox_update_server_host() + "): " + status.error}});
    }
    return http::Response::json(
        {{"success", true},
         {"fully_synced", status.fully_synced},
         {"message", status.fully_synced ? "sing-box is already fully up to date."
                                         : "An update is available."}});
  } catch (const std::exception& e) {
    log::error("api_singbox_sync_check failed: {}", e.what());
    return http::Response::json({{"success", false}, {"message", "Internal server error"}}, 500);
  }
}

http::Response api_singbox_sync_apply(http::Request&) {
  if (!router::start_singbox_binary_update_in_background()) {
    return http::Response::json(
        {{"success", false}, {"message", "An update is already in progress."}});
  }
  return http::Response::json({{"success", true}, {"message", "Update started in background."}});
}

http::Response api_singbox_sync_apply_status(http::Request&) {
  const router::SingboxSyncRecord record = router::singbox_sync_status();
  return http::Response::json({{"status", record.status}, {"message", record.message}});
}

}  // namespace tarvo::web

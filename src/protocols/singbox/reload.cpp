#include "protocols/singbox/reload.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"

namespace tarvo::singbox {

std::optional<std::string> singbox_config_fingerprint() {
  try {
    auto bytes = files::read(SINGBOX_CONFIG_PATH);
    if (!bytes) return std::nullopt;
    return crypto::sha256_hex(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool singbox_reload_service(bool force) {
  std::optional<std::string> fingerprint = singbox_config_fingerprint();
  if (fingerprint && !force) {
    try {
      auto applied = files::read_own(SINGBOX_APPLIED_FINGERPRINT_PATH, files::OWN_MARKER_LIMIT);
      if (applied && pytext::strip(*applied) == *fingerprint) return true;
    } catch (const std::exception&) {
      // An unreadable record counts as not applied.
    }
  }
  proc::Result result =
      proc::run({"systemctl", "reload", SINGBOX_SERVICE_NAME}, {.timeout = SINGBOX_RELOAD_TIMEOUT});
  if (!result.started || result.timed_out) {
    log::error("sing-box reload failed: {}", result.error);
    return false;
  }
  if (result.exit_code == 0 && fingerprint) {
    try {
      files::replace(SINGBOX_APPLIED_FINGERPRINT_PATH, *fingerprint);
    } catch (const std::exception& e) {
      log::error("sing-box applied fingerprint write failed: {}", e.what());
    }
  }
  return true;
}

}  // namespace tarvo::singbox

#pragma once
// The configuration fingerprint and the reload of the sing-box server. The digest of the file as
// it stood at the last reload that exited 0 is kept in SINGBOX_APPLIED_DIGEST_PATH, and a reload
// is skipped while the file still has that digest.
#include <optional>
#include <string>

#include "protocols/singbox/paths.hpp"

namespace tarvo::singbox {

inline constexpr const char* SINGBOX_APPLIED_FINGERPRINT_PATH = SINGBOX_APPLIED_DIGEST_PATH;
inline constexpr const char* SINGBOX_SERVICE_NAME = SINGBOX_UNIT;
// Time limit of "systemctl reload", in seconds.
inline constexpr double SINGBOX_RELOAD_TIMEOUT = 10;

// SHA-256 (64 lower-case hex digits) of the configuration file's bytes; nullopt when it cannot
// be opened or read.
std::optional<std::string> singbox_config_fingerprint();

// Runs "systemctl reload tarvo-singbox" unless `force` is false and the file's digest equals
// the recorded one. True when nothing was needed or the command ran, whatever its exit status
// (only exit 0 records the digest); false when it could not run or took longer than 10 s
// (logged). Callers hold no lock of the configuration.
bool singbox_reload_service(bool force = false);

}  // namespace tarvo::singbox

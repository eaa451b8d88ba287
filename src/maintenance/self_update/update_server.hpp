#pragma once
// The update check against the update and asset server (install.json "update_server_url", the
// same base the router's sing-box manifest lies under): GET "<base>/panel/latest.json" under the
// outside-download rule, answered by an object with the newest release's "latest_version",
// "update_url" and "sha256" (the program file's SHA-256 digest, hex).
#include <optional>
#include <string>

namespace tarvo::self_update {

inline constexpr const char* LATEST_RELEASE_PATH = "/panel/latest.json";
inline constexpr double UPDATE_CHECK_TIMEOUT = 15;

// Set once at start-up (tests point it at loopback); "" when the installation names none.
void set_update_server_url(std::string url);
std::string update_server_url();
// "<base without trailing slashes>/panel/latest.json"; "" without a base.
std::string latest_release_url();

struct UpdateInfo {
  std::optional<std::string> latest_version;
  std::optional<std::string> update_url;
  std::optional<std::string> sha256;
};

// The server's answer: status 200 with a JSON object; each value that is not a text counts as
// absent. nullopt when there is no usable answer (no base, no connection, time limit, refused
// address, another status, a body that is no object). Never throws.
std::optional<UpdateInfo> fetch_update_info();

}  // namespace tarvo::self_update

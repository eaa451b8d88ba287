#pragma once
// The main server's sing-box configuration file: loading with repair to a default skeleton, the
// two sections the panel owns (the Clash-compatible connection API with its secret, and the
// statistics API while the installed build supports it), the collectors of user names and
// inbound tags, and the atomic save.
//
// Writers hold singbox_local_db_lock() from the load through the save and release it before
// asking for a reload; readers load without it. The file is byte-stable: member order, raw
// non-ASCII text and numbers as written survive a load and save, so an unchanged document is
// written back as the same bytes.
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "base/pyjson.hpp"
#include "protocols/singbox/paths.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// Seconds for which an answer of the statistics-support probe is reused.
inline constexpr double SINGBOX_V2RAY_API_SUPPORT_TTL = 60;
// The build tag of a sing-box build that carries the statistics API.
inline constexpr const char* SINGBOX_V2RAY_API_BUILD_TAG = "with_v2ray_api";
// Time limit of the probe's "version" run, in seconds.
inline constexpr double SINGBOX_VERSION_TIMEOUT = 10;
// The settings member that holds the Clash API secret.
inline constexpr const char* SINGBOX_CLASH_SECRET_SETTING = "singbox_clash_api_secret";

// SINGBOX_LOCAL_DB_LOCK: serialises every load-change-save of the configuration file. The
// holding thread may take it again.
std::recursive_mutex& singbox_local_db_lock();

// The configuration file exists but cannot be read or parsed, so a save was refused; the
// damaged file stays in place and a copy of it is kept beside it.
class SingboxConfigDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh default skeleton: log.level "info", no inbounds, one "direct" outbound.
Json singbox_default_config();

// The configuration object with the panel-owned sections in place. A missing file, and one that
// cannot be read, is not JSON or is not a JSON object, gives the skeleton; nothing is logged
// and the file is not written. May run the support probe.
Json singbox_load_config();

// Refreshes the statistics section inside `config` (the caller's object is changed), then
// replaces the file atomically: mode 0600 for a new file, else the old file's mode and owner.
// Refuses with SingboxConfigDamaged when the file there cannot be read or parsed (keeping it,
// plus a copy "config.json.bad-<YYYYmmdd_HHMMSS>"); every write error (std::system_error)
// reaches the caller with the old file unchanged.
void singbox_save_config(Json& config);

// The exact file form of a document: JSON indented by 2, raw UTF-8, no final line end.
std::string singbox_config_text(const Json& config);

// Sets experimental.clash_api.external_controller (the host:port of the API base address)
// and experimental.clash_api.secret (the panel's secret); other members are kept.
Json& singbox_ensure_clash_api(Json& config);
// Sets or removes experimental.v2ray_api by the support probe, with the sorted user and inbound
// lists recomputed from the document.
Json& singbox_ensure_v2ray_api(Json& config);

// Whether the installed sing-box carries the statistics API: the statistics client exists and
// "tarvo-singbox version" exits 0 naming "with_v2ray_api". Answers are reused for 60 s; every
// failure counts as false. Never throws.
bool singbox_binary_supports_v2ray_api();
// Forgets the probe answer (after the executable or the statistics client was replaced).
void reset_singbox_v2ray_api_support_cache();

// Every distinct non-empty user name of every inbound's users, and every distinct non-empty
// inbound tag except the router's TPROXY inbound.
std::set<std::string> singbox_collect_inbound_user_names(const Json& config);
std::set<std::string> singbox_collect_inbound_tags(const Json& config);

// The base address of the Clash-compatible API ("http://127.0.0.1:9190"), and the part after
// "://" written as external_controller. Tests point it at a fake server.
std::string singbox_clash_api_base();
std::string singbox_clash_api_controller();
void set_singbox_clash_api_base(std::string base);

// The panel-owned secret of the Clash API: kept in the settings document (created there, 32
// random bytes as URL-safe Base64, when missing) and cached for the process. When the settings
// cannot be read or written, a random secret of this process is used instead. Every client of
// the API sends it as "Authorization: Bearer <secret>". Never throws.
std::string singbox_clash_secret();
// The header value "Bearer <secret>".
std::string singbox_clash_authorization();
// Tests: forget the cached secret.
void reset_singbox_clash_secret_cache();

}  // namespace tarvo::singbox

#include "protocols/singbox/config.hpp"

#include <sys/stat.h>

#include <optional>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"

namespace tarvo::singbox {
namespace {

constexpr const char* kBadCopyMark = ".bad-";

// The last probe answer and the time its probe started; replaced whole under the mutex.
struct ProbeCache {
  std::optional<bool> value;
  double ts = 0;
};
std::mutex g_probe_lock;
ProbeCache g_probe;

std::mutex g_api_lock;
std::string g_clash_base = SINGBOX_CLASH_API;
std::string g_clash_secret;  // "" until first asked

// The digest of the last file content this process parsed as a configuration object or wrote.
// A save compares the file on disk with it before trusting that file as sound.
std::mutex g_known_lock;
std::string g_known_good_digest;

void remember_good(const std::string& text) {
  std::string digest = crypto::sha256_hex(text);
  std::lock_guard lock(g_known_lock);
  g_known_good_digest = std::move(digest);
}

bool known_good(const std::string& text) {
  std::string digest = crypto::sha256_hex(text);
  std::lock_guard lock(g_known_lock);
  return digest == g_known_good_digest;
}

// The document in the file, or nullopt when it cannot be used (not JSON, not an object).
std::optional<Json> parse_config(const std::string& text) {
  try {
    Json doc = pyjson::loads(text, {.keep_number_text = true});
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const pyjson::ParseError&) {
    return std::nullopt;
  }
}

const Json& inbounds_of(const Json& config) {
  static const Json empty = Json::array();
  auto it = config.find("inbounds");
  if (it == config.end() || !it->is_array()) return empty;
  return *it;
}

std::string folder_of(const std::string& path) {
  return paths::parent(path);
}

// Keeps a copy of a damaged file beside it, once per distinct content. Returns the copy's name.
std::string keep_damaged_copy(const std::string& content) {
  const std::string path = SINGBOX_CONFIG_PATH;
  const std::string folder = folder_of(path);
  const std::string base = path.substr(folder.size() + 1);
  for (const auto& name : files::list_dir(folder, true)) {
    if (name.rfind(base + kBadCopyMark, 0) != 0) continue;
    auto old = files::read(folder + "/" + name);
    if (old && *old == content) return name;
  }
  std::string name =
      base + kBadCopyMark + timeutil::strftime(timeutil::now_local(), timeutil::FMT_STAMP);
  std::string copy = folder + "/" + name;
  for (int n = 1; files::read(copy); ++n) copy = folder + "/" + name + "-" + std::to_string(n);
  files::replace(copy, content, 0600);
  return copy.substr(folder.size() + 1);
}

// Throws SingboxConfigDamaged when a file is there that a save must not replace. Returns
// whether a file is there at all.
bool check_replaceable() {
  std::optional<std::string> text;
  try {
    text = files::read(SINGBOX_CONFIG_PATH);
  } catch (const std::exception& e) {
    throw SingboxConfigDamaged(std::string("the sing-box configuration ") + SINGBOX_CONFIG_PATH +
                               " cannot be read (" + e.what() + "); it was not replaced");
  }
  if (!text) return false;
  if (known_good(*text) || parse_config(*text)) return true;
  std::string copy;
  try {
    copy = keep_damaged_copy(*text);
  } catch (const std::exception& e) {
    copy = std::string("no copy: ") + e.what();
  }
  throw SingboxConfigDamaged(std::string("the sing-box configuration ") + SINGBOX_CONFIG_PATH +
                             " is not a valid JSON object; it was not replaced (kept as " + copy +
                             ")");
}

Json& ensure_object(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

Json sorted_list(const std::set<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

std::recursive_mutex& singbox_local_db_lock() {
  static std::recursive_mutex lock;
  return lock;
}

Json singbox_default_config() {
  Json config = Json::object();
  config["log"] = Json{{"level", "info"}};
  config["inbounds"] = Json::array();
  config["outbounds"] = Json::array({Json{{"type", "direct"}, {"tag", "direct"}}});
  return config;
}

std::string singbox_config_text(const Json& config) {
  return pyjson::dumps(config, {.indent = 2, .ensure_ascii = false});
}

Json singbox_load_config() {
  std::optional<Json> doc;
  try {
    if (auto text = files::read(SINGBOX_CONFIG_PATH)) {
      doc = parse_config(*text);
      if (doc) remember_good(*text);
    }
  } catch (const std::exception&) {
    doc.reset();
  }
  Json config = doc ? std::move(*doc) : singbox_default_config();
  singbox_ensure_clash_api(config);
  singbox_ensure_v2ray_api(config);
  return config;
}

void singbox_save_config(Json& config) {
  singbox_ensure_v2ray_api(config);
  std::string text = singbox_config_text(config);
  bool exists = check_replaceable();
  files::replace(SINGBOX_CONFIG_PATH, text, exists ? std::nullopt : std::optional<unsigned>(0600));
  remember_good(text);
}

Json& singbox_ensure_clash_api(Json& config) {
  Json& clash = ensure_object(ensure_object(config, "experimental"), "clash_api");
  clash["external_controller"] = singbox_clash_api_controller();
  clash["secret"] = singbox_clash_secret();
  return config;
}

Json& singbox_ensure_v2ray_api(Json& config) {
  if (!singbox_binary_supports_v2ray_api()) {
    auto it = config.find("experimental");
    if (it != config.end() && it->is_object()) it->erase("v2ray_api");
    return config;
  }
  Json users = sorted_list(singbox_collect_inbound_user_names(config));
  Json tags = sorted_list(singbox_collect_inbound_tags(config));
  // Members of an ordered object live in one vector: a reference to a member is only used
  // until the next insert into the same object.
  Json& v2ray = ensure_object(ensure_object(config, "experimental"), "v2ray_api");
  {
    Json& stats = ensure_object(v2ray, "stats");
    stats["enabled"] = true;
    stats["users"] = std::move(users);
    stats["inbounds"] = std::move(tags);
  }
  v2ray["listen"] = SINGBOX_V2RAY_API_LISTEN;
  return config;
}

bool singbox_binary_supports_v2ray_api() {
  double now = timeutil::now();
  {
    std::lock_guard lock(g_probe_lock);
    if (g_probe.value && now - g_probe.ts < SINGBOX_V2RAY_API_SUPPORT_TTL) return *g_probe.value;
  }
  bool supported = false;
  try {
    struct stat st {};
    if (::stat(paths::real(SINGBOX_STATS_CLIENT_PATH).c_str(), &st) == 0) {
      proc::Result result = proc::run({paths::real(SINGBOX_BINARY_PATH), "version"},
                                      {.timeout = SINGBOX_VERSION_TIMEOUT});
      supported = result.ok() && result.out.find(SINGBOX_V2RAY_API_BUILD_TAG) != std::string::npos;
    }
  } catch (const std::exception&) {
    supported = false;
  }
  std::lock_guard lock(g_probe_lock);
  g_probe = ProbeCache{supported, now};
  return supported;
}

void reset_singbox_v2ray_api_support_cache() {
  std::lock_guard lock(g_probe_lock);
  g_probe = ProbeCache{};
}

std::set<std::string> singbox_collect_inbound_user_names(const Json& config) {
  std::set<std::string> names;
  for (const auto& inbound : inbounds_of(config)) {
    if (!inbound.is_object()) continue;
    auto users = inbound.find("users");
    if (users == inbound.end() || !users->is_array()) continue;
    for (const auto& user : *users) {
      if (!user.is_object()) continue;
      auto name = user.find("name");
      if (name == user.end() || !pytext::truthy(*name)) continue;
      names.insert(name->is_string() ? name->get<std::string>() : pytext::str(*name));
    }
  }
  return names;
}

std::set<std::string> singbox_collect_inbound_tags(const Json& config) {
  std::set<std::string> tags;
  for (const auto& inbound : inbounds_of(config)) {
    if (!inbound.is_object()) continue;
    auto tag = inbound.find("tag");
    if (tag == inbound.end() || !pytext::truthy(*tag)) continue;
    std::string text = tag->is_string() ? tag->get<std::string>() : pytext::str(*tag);
    if (text != ROUTING_TPROXY_INBOUND_TAG) tags.insert(std::move(text));
  }
  return tags;
}

std::string singbox_clash_api_base() {
  std::lock_guard lock(g_api_lock);
  return g_clash_base;
}

std::string singbox_clash_api_controller() {
  std::string base = singbox_clash_api_base();
  auto sep = base.find("://");
  return sep == std::string::npos ? base : base.substr(sep + 3);
}

void set_singbox_clash_api_base(std::string base) {
  std::lock_guard lock(g_api_lock);
  g_clash_base = std::move(base);
}

std::string singbox_clash_secret() {
  {
    std::lock_guard lock(g_api_lock);
    if (!g_clash_secret.empty()) return g_clash_secret;
  }
  std::string secret;
  try {
    core::update_settings([&](Json& settings) {
      auto it = settings.find(SINGBOX_CLASH_SECRET_SETTING);
      if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        secret = it->get<std::string>();
        return false;
      }
      secret = crypto::token_urlsafe(32);
      settings[SINGBOX_CLASH_SECRET_SETTING] = secret;
      return true;
    });
  } catch (const std::exception& e) {
    secret = crypto::token_urlsafe(32);
    log::warning("sing-box API secret could not be kept in the settings: {}", e.what());
  }
  std::lock_guard lock(g_api_lock);
  if (g_clash_secret.empty()) g_clash_secret = secret;
  return g_clash_secret;
}

std::string singbox_clash_authorization() {
  return "Bearer " + singbox_clash_secret();
}

void reset_singbox_clash_secret_cache() {
  std::lock_guard lock(g_api_lock);
  g_clash_secret.clear();
}

}  // namespace tarvo::singbox

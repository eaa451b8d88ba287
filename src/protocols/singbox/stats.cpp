#include "protocols/singbox/stats.hpp"

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/singbox/snapshot_cache.hpp"

namespace tarvo::singbox {
namespace {

RefreshCache<Json>& stats_cache() {
  static RefreshCache<Json> cache(SINGBOX_V2RAY_STATS_CACHE_TTL,
                                  [](const Json& value) { return !value.is_null(); });
  return cache;
}

std::shared_ptr<const Json> run_client() {
  proc::Result result = proc::run(
      {paths::real(SINGBOX_STATS_CLIENT_PATH), "-addr", SINGBOX_V2RAY_API_LISTEN, "-timeout", "3s"},
      {.timeout = SINGBOX_STATS_CLIENT_TIMEOUT});
  if (!result.ok() || result.out.empty()) return nullptr;
  try {
    return std::make_shared<const Json>(pyjson::loads(result.out));
  } catch (const pyjson::ParseError&) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<const Json> singbox_query_v2ray_stats() {
  try {
    if (!singbox_binary_supports_v2ray_api()) return nullptr;
    auto reply = stats_cache().get(run_client);
    if (reply && reply->is_null()) return nullptr;
    return reply;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void reset_singbox_v2ray_stats_cache() {
  stats_cache().reset();
}

}  // namespace tarvo::singbox

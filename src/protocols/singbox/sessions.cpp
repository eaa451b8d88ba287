#include "protocols/singbox/sessions.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/stats.hpp"

namespace tarvo::singbox {
namespace {

struct FirstSeen {
  double first_seen = 0;
  double last_seen = 0;
};

std::mutex g_first_seen_lock;
std::map<std::pair<std::string, std::string>, FirstSeen> g_first_seen;  // by g_first_seen_lock

// A metadata member that should hold text: missing or null give "".
std::string member_text(const Json& meta, const char* name) {
  auto it = meta.find(name);
  if (it == meta.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!pytext::truthy(*it)) return {};
  throw std::runtime_error(std::string("sing-box connection ") + name + " is not text");
}

const Json* connections_of(const Json* snapshot) {
  if (!snapshot || !pytext::truthy(*snapshot) || !snapshot->is_object()) return nullptr;
  auto it = snapshot->find("connections");
  if (it == snapshot->end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::runtime_error("sing-box connections are not a list");
  return &*it;
}

Json connection_record(const std::string& user, const std::string& ip, const std::string& tag,
                       int64_t upload, int64_t download, double start) {
  return singbox_session_record(user, ip, upload, download, start, ip,
                                tag.empty() ? Json(nullptr) : Json(tag));
}

struct Aggregate {
  std::string user;
  std::string ip;
  Json record;
};

}  // namespace

std::vector<Json> singbox_sessions_from(const SessionSources& src) {
  std::vector<Json> result;
  try {
    std::vector<Aggregate> aggregated;
    std::unordered_map<std::string, std::size_t> index;
    IpsByTag ips_by_tag;
    if (const Json* conns = connections_of(src.snapshot.get())) {
      int position = 0;
      for (const auto& conn : *conns) {
        if (position > 0 && position % SINGBOX_SESSIONS_YIELD_EVERY == 0) std::this_thread::yield();
        ++position;
        if (!conn.is_object()) throw std::runtime_error("sing-box connection is not an object");
        auto meta_it = conn.find("metadata");
        static const Json kEmpty = Json::object();
        const Json& meta = meta_it == conn.end() ? kEmpty : *meta_it;
        if (!meta.is_object())
          throw std::runtime_error("sing-box connection metadata is not a map");
        std::string tag = singbox_type_tag(member_text(meta, "type"));
        std::string ip = member_text(meta, "sourceIP");
        if (!tag.empty() && !ip.empty()) ips_by_tag[tag].insert(ip);
        std::optional<std::string> user;
        if (src.attr_supported) {
          user = singbox_conn_username(conn, src.tag_to_user);
        } else if (!tag.empty()) {
          auto it = src.tag_to_user.find(tag);
          if (it != src.tag_to_user.end()) user = it->second;
        }
        if (!user || user->empty() || ip.empty()) continue;
        auto start_it = conn.find("start");
        double start = singbox_parse_conn_start(start_it == conn.end() ? Json() : *start_it);
        auto counter = [&](const char* name) {
          auto it = conn.find(name);
          return it == conn.end() ? int64_t{0} : singbox_counter_value(*it);
        };
        int64_t download = counter("download");
        int64_t upload = counter("upload");
        std::string key = *user + '\0' + ip;
        auto found = index.find(key);
        if (found == index.end()) {
          index.emplace(std::move(key), aggregated.size());
          aggregated.push_back(
              {*user, ip, connection_record(*user, ip, tag, upload, download, start)});
          continue;
        }
        Json& record = aggregated[found->second].record;
        record["bytes_received"] = record["bytes_received"].get<int64_t>() + upload;
        record["bytes_sent"] = record["bytes_sent"].get<int64_t>() + download;
        if (start < record["connected_at"].get<double>()) record["connected_at"] = start;
      }
    }

    double now_epoch = timeutil::now();
    {
      std::lock_guard lock(g_first_seen_lock);
      for (auto& agg : aggregated) {
        auto key = std::make_pair(agg.user, agg.ip);
        auto it = g_first_seen.find(key);
        if (it == g_first_seen.end()) {
          g_first_seen.emplace(std::move(key),
                               FirstSeen{agg.record["connected_at"].get<double>(), now_epoch});
        } else {
          agg.record["connected_at"] = it->second.first_seen;
          it->second.last_seen = now_epoch;
        }
      }
      std::erase_if(g_first_seen, [&](const auto& entry) {
        return now_epoch - entry.second.last_seen > SINGBOX_CONN_FIRST_SEEN_RETENTION;
      });
    }

    const Json& stats = src.stats_users;
    if (src.attr_supported) {
      std::set<std::string> live_users;
      for (auto& agg : aggregated) {
        if (src.shared_users.contains(agg.user) && stats.is_object() && stats.contains(agg.user))
          agg.record["usage_exempt"] = true;
        live_users.insert(agg.user);
      }
      for (auto& agg : aggregated) result.push_back(std::move(agg.record));
      for (auto& record :
           singbox_shared_activity_sessions(src.shared_users, stats, live_users, ips_by_tag, true))
        result.push_back(std::move(record));
    } else {
      for (auto& record :
           singbox_shared_activity_sessions(src.shared_users, stats, {}, ips_by_tag, false))
        result.push_back(std::move(record));
      for (auto& agg : aggregated) result.push_back(std::move(agg.record));
    }
  } catch (const std::exception&) {
  }
  return result;
}

std::vector<Json> get_local_singbox_sessions() {
  SessionSources src;
  try {
    src.tag_to_user = singbox_local_tag_to_single_user();
    try {
      src.snapshot = singbox_clash_connections_local();
    } catch (const std::exception&) {
      src.snapshot = nullptr;
    }
    src.attr_supported = singbox_clash_user_attr_supported(src.snapshot.get());
  } catch (const std::exception&) {
    return {};
  }
  try {
    Json cfg = singbox_load_config();
    src.shared_users = singbox_shared_inbound_users(&cfg);
    if (!src.shared_users.empty()) {
      std::shared_ptr<const Json> reply = singbox_query_v2ray_stats();
      if (reply && pytext::truthy(*reply)) {
        if (!reply->is_object()) throw std::runtime_error("sing-box statistics reply is not a map");
        auto users = reply->find("users");
        if (users != reply->end() && pytext::truthy(*users)) src.stats_users = *users;
      }
    }
  } catch (const std::exception&) {
    src.shared_users = SharedUsers{};
    src.stats_users = Json::object();
  }
  return singbox_sessions_from(src);
}

void reset_singbox_conn_first_seen() {
  std::lock_guard lock(g_first_seen_lock);
  g_first_seen.clear();
}

}  // namespace tarvo::singbox

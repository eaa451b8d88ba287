#include "protocols/singbox/shared_sessions.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::singbox {
namespace {

struct ActivityState {
  int64_t up = 0;
  int64_t down = 0;
  double last_active = 0.0;
  double since = 0.0;
};

std::mutex g_state_lock;
std::map<std::string, ActivityState> g_state;  // guarded by g_state_lock

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

}  // namespace

void SharedUsers::add(const std::string& name, const std::string& tag) {
  if (index_.count(name)) return;
  index_.emplace(name, entries_.size());
  entries_.emplace_back(name, tag);
}

void SharedUsers::erase(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const std::string* SharedUsers::tag_of(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

SharedUsers singbox_shared_inbound_users(const Json* cfg) {
  std::unordered_set<std::string> single;
  SharedUsers shared;
  if (cfg && !cfg->is_null()) {
    if (!cfg->is_object()) throw std::runtime_error("sing-box configuration is not an object");
    auto inbounds = cfg->find("inbounds");
    if (inbounds != cfg->end() && pytext::truthy(*inbounds)) {
      if (!inbounds->is_array()) throw std::runtime_error("sing-box inbounds are not a list");
      for (const auto& inbound : *inbounds) {
        if (!inbound.is_object()) throw std::runtime_error("sing-box inbound is not an object");
        auto users = inbound.find("users");
        bool has_users = users != inbound.end() && pytext::truthy(*users);
        if (has_users && !users->is_array())
          throw std::runtime_error("sing-box inbound users are not a list");
        std::vector<std::string> names;
        if (has_users) {
          for (const auto& user : *users) {
            if (!user.is_object()) throw std::runtime_error("sing-box user entry is not an object");
            auto name = user.find("name");
            if (name != user.end() && pytext::truthy(*name)) names.push_back(text_of(*name));
          }
        }
        auto tag = inbound.find("tag");
        if (tag == inbound.end() || !pytext::truthy(*tag)) continue;
        std::size_t entries = has_users ? users->size() : 0;
        if (entries == 1) {
          if (!names.empty()) single.insert(names.front());
        } else if (entries > 1) {
          std::string tag_text = text_of(*tag);
          for (const auto& name : names) shared.add(name, tag_text);
        }
      }
    }
  }
  for (const auto& name : single) shared.erase(name);
  return shared;
}

int64_t singbox_counter_value(const Json& value) {
  if (!pytext::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw std::runtime_error("counter out of range");
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
      throw std::runtime_error("counter out of range");
    return static_cast<int64_t>(v);
  }
  if (value.is_string()) {
    if (auto v = pytext::to_int(value.get_ref<const std::string&>())) return *v;
    throw std::runtime_error("counter is not a number: " + value.get<std::string>());
  }
  throw std::runtime_error("counter is not a number");
}

Json singbox_session_record(const std::string& username, const std::string& ip,
                            int64_t bytes_received, int64_t bytes_sent, double connected_at,
                            const std::string& session_id, const Json& inbound_tag) {
  Json record = Json::object();
  record["username"] = username;
  record["server_id"] = "main";
  record["protocol"] = "SINGBOX";
  record["ip"] = ip;
  record["v_ip"] = "";
  record["interface"] = "singbox";
  record["bytes_received"] = bytes_received;
  record["bytes_sent"] = bytes_sent;
  record["connected_at"] = connected_at;
  record["session_id"] = session_id;
  record["source"] = "local";
  record["inbound_tag"] = inbound_tag;
  record["is_active"] = true;
  return record;
}

std::vector<Json> singbox_shared_activity_sessions(const SharedUsers& shared_users,
                                                   const Json& stats_users,
                                                   const std::set<std::string>& live_users,
                                                   const IpsByTag& ips_by_tag, bool usage_only) {
  std::vector<Json> result;
  if (shared_users.empty() || !pytext::truthy(stats_users)) return result;
  if (!stats_users.is_object()) throw std::runtime_error("sing-box user counters are not a map");
  double now = timeutil::now();
  std::lock_guard lock(g_state_lock);
  std::erase_if(g_state, [&](const auto& entry) { return !shared_users.contains(entry.first); });
  for (const auto& [username, tag] : shared_users.entries()) {
    auto counters = stats_users.find(username);
    if (counters == stats_users.end() || !pytext::truthy(*counters)) continue;
    if (!counters->is_object()) throw std::runtime_error("sing-box user counters are not a map");
    auto field = [&](const char* name) {
      auto it = counters->find(name);
      return it == counters->end() ? int64_t{0} : singbox_counter_value(*it);
    };
    int64_t up = field("uplink");
    int64_t down = field("downlink");
    auto found = g_state.find(username);
    if (found == g_state.end()) {
      g_state.emplace(username, ActivityState{up, down, 0.0, now});
      continue;
    }
    ActivityState& state = found->second;
    bool moved = (up < state.up || down < state.down) ? up + down > 0
                                                      : (up != state.up || down != state.down);
    bool was_active = now - state.last_active <= SINGBOX_SHARED_ACTIVE_WINDOW;
    state.up = up;
    state.down = down;
    if (moved) {
      if (!was_active) state.since = now;
      state.last_active = now;
    }
    bool recent = now - state.last_active <= SINGBOX_SHARED_ACTIVE_WINDOW;
    bool report = usage_only ? (recent || live_users.count(username) != 0) : recent;
    if (!report) continue;
    std::string ip;
    if (!usage_only) {
      auto ips = ips_by_tag.find(tag);
      if (ips != ips_by_tag.end() && ips->second.size() == 1) ip = *ips->second.begin();
    }
    Json record = singbox_session_record(username, ip, up, down, state.since, "shared:" + tag, tag);
    if (usage_only) record["usage_only"] = true;
    result.push_back(std::move(record));
  }
  return result;
}

void reset_singbox_shared_state() {
  std::lock_guard lock(g_state_lock);
  g_state.clear();
}

}  // namespace tarvo::singbox

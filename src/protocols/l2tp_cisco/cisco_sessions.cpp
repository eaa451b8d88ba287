#include "protocols/l2tp_cisco/cisco_sessions.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// The last good read: when it began and the decoded list, unchanged (null before the first).
struct OcctlCache {
  double ts = 0;
  pyjson::Json users = nullptr;
};

// CISCO_OCCTL_LOCK serialises the occtl run and guards CISCO_OCCTL_CACHE for every read and
// write. It is held across the run on purpose: one occtl at a time, bounded by its time limit.
std::mutex CISCO_OCCTL_LOCK;
OcctlCache CISCO_OCCTL_CACHE;

// The user list of one occtl run; throws with the failure's text.
pyjson::Json read_occtl_users() {
  proc::Result result =
      proc::run({"occtl", "-j", "show", "users"}, {.timeout = CISCO_OCCTL_TIMEOUT});
  if (!result.started || result.timed_out) throw std::runtime_error(result.error);
  if (result.exit_code != 0) {
    throw std::runtime_error("occtl exited with code " + std::to_string(result.exit_code));
  }
  return pyjson::loads(result.out);
}

const pyjson::Json* field(const pyjson::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A counter as a whole number: falsy values 0, true 1, numbers cut toward zero, decimal texts
// read; anything else 0.
pyjson::Json whole_number(const pyjson::Json* value) {
  if (value == nullptr || !pytext::truthy(*value)) return 0;
  if (value->is_boolean()) return 1;
  if (value->is_number_integer()) return *value;  // signed and unsigned alike
  if (value->is_number_float()) {
    double number = std::trunc(value->get<double>());
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return 0;
    return static_cast<int64_t>(number);
  }
  if (value->is_string()) {
    if (std::optional<int64_t> number = pytext::to_int(value->get_ref<const std::string&>())) {
      return *number;
    }
  }
  return 0;
}

// A local date and time as occtl prints it: with seconds, or, as ocserv 1.1 does, without.
std::optional<double> occtl_time(const pyjson::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::optional<timeutil::DateTime> local = timeutil::strptime(text, timeutil::FMT_DATETIME);
  if (!local) local = timeutil::strptime(text, "%Y-%m-%d %H:%M");
  if (!local) return std::nullopt;
  try {
    return timeutil::to_epoch(*local);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first of "Connected at", "_Connected at" and "Connect time" that holds a date and time;
// else now.
double connection_time(const pyjson::Json& user) {
  for (const char* key : {"Connected at", "_Connected at", "Connect time"}) {
    if (std::optional<double> at = occtl_time(field(user, key))) return *at;
  }
  return timeutil::now();
}

// The virtual address: "VPN IP", or "IPv4" when that is absent or null (ocserv 1.1 prints
// "VPN IP": null and the address under "IPv4"); "N/A" when neither key is there.
pyjson::Json virtual_address(const pyjson::Json& user) {
  const pyjson::Json* vpn = field(user, "VPN IP");
  if (vpn != nullptr && !vpn->is_null()) return *vpn;
  const pyjson::Json* ipv4 = field(user, "IPv4");
  if (ipv4 != nullptr && !ipv4->is_null()) return *ipv4;
  return vpn != nullptr ? *vpn : pyjson::Json("N/A");
}

void add_session(const pyjson::Json& user, std::vector<pyjson::Json>& sessions) {
  if (!user.is_object()) return;
  const pyjson::Json* uname = field(user, "Username");
  if (uname == nullptr || !pytext::truthy(*uname)) return;
  const pyjson::Json* remote = field(user, "Remote IP");
  const pyjson::Json* id = field(user, "ID");
  pyjson::Json record = pyjson::Json::object();
  record["username"] = *uname;
  record["server_id"] = "main";
  record["protocol"] = "Cisco_Local";
  record["ip"] = remote ? *remote : pyjson::Json("N/A");
  record["v_ip"] = virtual_address(user);
  record["bytes_received"] = whole_number(field(user, "RX"));
  record["bytes_sent"] = whole_number(field(user, "TX"));
  record["connected_at"] = connection_time(user);
  record["session_id"] = id ? *id : pyjson::Json(nullptr);
  record["source"] = "local";
  sessions.push_back(std::move(record));
}

}  // namespace

std::vector<pyjson::Json> get_local_cisco_sessions() {
  std::vector<pyjson::Json> sessions;
  pyjson::Json users;
  {
    std::lock_guard lock(CISCO_OCCTL_LOCK);
    const double now = timeutil::now();
    try {
      users = read_occtl_users();
      CISCO_OCCTL_CACHE = {.ts = now, .users = users};
    } catch (const std::exception& e) {
      log::warning("Could not read occtl users -> {}", e.what());
      if (CISCO_OCCTL_CACHE.users.is_null() ||
          now - CISCO_OCCTL_CACHE.ts > CISCO_OCCTL_CACHE_MAX_AGE) {
        return sessions;
      }
      users = CISCO_OCCTL_CACHE.users;
    }
  }
  return cisco_sessions_of(users);
}

std::vector<pyjson::Json> cisco_sessions_of(const pyjson::Json& users) {
  std::vector<pyjson::Json> sessions;
  // Only a list holds connections: the keys of an object and the characters of a text are
  // texts, which name no user.
  if (!users.is_array()) return sessions;
  for (const pyjson::Json& user : users) {
    try {
      add_session(user, sessions);
    } catch (const std::exception&) {
    }
  }
  return sessions;
}

void reset_cisco_sessions_cache() {
  std::lock_guard lock(CISCO_OCCTL_LOCK);
  CISCO_OCCTL_CACHE = {};
}

}  // namespace tarvo::l2tp_cisco

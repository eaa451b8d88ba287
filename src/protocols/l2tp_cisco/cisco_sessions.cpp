#include "protocols/l2tp_cisco/cisco_sessions.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// The starts put to the second from a start to the minute, by connection (its ID, user name
// and "Connected at"): the first reading's start stays the connection's while it is listed,
// though the time since the start loses its seconds after an hour and a later reading may fall
// a clock tick either side. `seen` holds the previous reading's, `listed` this one's.
struct KeptStarts {
  std::map<std::string, double> seen, listed;
};

// The last good read: when it began and the decoded list, unchanged (null before the first).
struct OcctlCache {
  double ts = 0;
  pyjson::Json users = nullptr;
  KeptStarts starts;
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

// A local date and time as occtl prints it, with seconds or, as ocserv 1.1 does, without
// (`to_the_minute`).
struct OcctlTime {
  double epoch = 0;
  bool to_the_minute = false;
};
std::optional<OcctlTime> occtl_time(const pyjson::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  bool to_the_minute = false;
  std::optional<timeutil::DateTime> local = timeutil::strptime(text, timeutil::FMT_DATETIME);
  if (!local) {
    local = timeutil::strptime(text, "%Y-%m-%d %H:%M");
    to_the_minute = true;
  }
  if (!local) return std::nullopt;
  try {
    return OcctlTime{timeutil::to_epoch(*local), to_the_minute};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A whole number of at most six ASCII digits.
std::optional<int64_t> small_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 6 || !pytext::is_ascii_digits(digits)) return std::nullopt;
  return pytext::to_int(digits);
}

// The time since the start as occtl prints it in "_Connected at" below an hour, "   17s" or
// " 2m:05s", in seconds; nullopt for the longer forms ("1h:02m", "3d:04h"), which drop the
// seconds, and for anything else.
std::optional<int64_t> elapsed_seconds(const pyjson::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = pytext::strip(value->get_ref<const std::string&>());
  if (!text.ends_with('s')) return std::nullopt;
  text.pop_back();
  int64_t minutes = 0;
  const size_t colon = text.find(':');
  const bool with_minutes = colon != std::string::npos;
  if (with_minutes) {
    std::string_view head = std::string_view(text).substr(0, colon);
    if (!head.ends_with('m')) return std::nullopt;
    std::optional<int64_t> counted = small_count(head.substr(0, head.size() - 1));
    if (!counted) return std::nullopt;
    minutes = *counted;
    text.erase(0, colon + 1);
  }
  std::optional<int64_t> seconds = small_count(text);
  if (!seconds || (with_minutes && *seconds >= 60)) return std::nullopt;
  return minutes * 60 + *seconds;
}

// The start of a connection in epoch seconds, to the second where occtl gives it:
// "raw_connected_at" (epoch seconds, newer occtl); else "Connected at" with its seconds, or to
// the minute (ocserv 1.1) and put to the second by the time since the start in "_Connected at"
// as of `read_at`, the time of the reading; else the first of "_Connected at" and
// "Connect time" that holds a date and time; else now.
double connection_time(const pyjson::Json& user, double read_at, KeptStarts* kept) {
  if (const pyjson::Json* raw = field(user, "raw_connected_at");
      raw != nullptr && raw->is_number()) {
    const double at = raw->get<double>();
    if (std::isfinite(at) && at > 0) return at;
  }
  const pyjson::Json* connected = field(user, "Connected at");
  if (std::optional<OcctlTime> at = occtl_time(connected)) {
    if (!at->to_the_minute) return at->epoch;
    const pyjson::Json* id = field(user, "ID");
    const std::string key = pyjson::dumps(id ? *id : pyjson::Json(nullptr)) + "\n" +
                            pyjson::dumps(*field(user, "Username")) + "\n" +
                            connected->get<std::string>();
    if (kept != nullptr) {
      if (auto it = kept->seen.find(key); it != kept->seen.end()) {
        kept->listed[key] = it->second;
        return it->second;
      }
    }
    if (std::optional<int64_t> elapsed = elapsed_seconds(field(user, "_Connected at"))) {
      // Taken only where it falls in that minute (a second either side for the clock's
      // ticks between the two); anything else is a clock that moved meanwhile.
      const double start = std::floor(read_at) - static_cast<double>(*elapsed);
      if (start >= at->epoch - 1 && start <= at->epoch + 60) {
        const double second = std::clamp(start, at->epoch, at->epoch + 59);
        if (kept != nullptr) kept->listed[key] = second;
        return second;
      }
    }
    return at->epoch;
  }
  for (const char* key : {"_Connected at", "Connect time"}) {
    if (std::optional<OcctlTime> at = occtl_time(field(user, key))) return at->epoch;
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

void add_session(const pyjson::Json& user, double read_at, KeptStarts* kept,
                 std::vector<pyjson::Json>& sessions) {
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
  record["connected_at"] = connection_time(user, read_at, kept);
  record["session_id"] = id ? *id : pyjson::Json(nullptr);
  record["source"] = "local";
  record["listed_at"] = read_at;
  sessions.push_back(std::move(record));
}

std::vector<pyjson::Json> sessions_of(const pyjson::Json& users, double read_at, KeptStarts* kept) {
  std::vector<pyjson::Json> sessions;
  // Only a list holds connections: the keys of an object and the characters of a text are
  // texts, which name no user.
  if (!users.is_array()) return sessions;
  for (const pyjson::Json& user : users) {
    try {
      add_session(user, read_at, kept, sessions);
    } catch (const std::exception&) {
    }
  }
  return sessions;
}

}  // namespace

std::vector<pyjson::Json> get_local_cisco_sessions() {
  std::lock_guard lock(CISCO_OCCTL_LOCK);
  const double now = timeutil::now();
  pyjson::Json users;
  try {
    users = read_occtl_users();
    CISCO_OCCTL_CACHE.ts = now;
    CISCO_OCCTL_CACHE.users = users;
  } catch (const std::exception& e) {
    log::warning("Could not read occtl users -> {}", e.what());
    if (CISCO_OCCTL_CACHE.users.is_null() ||
        now - CISCO_OCCTL_CACHE.ts > CISCO_OCCTL_CACHE_MAX_AGE) {
      return {};
    }
    users = CISCO_OCCTL_CACHE.users;
  }
  KeptStarts& kept = CISCO_OCCTL_CACHE.starts;
  std::vector<pyjson::Json> sessions = sessions_of(users, CISCO_OCCTL_CACHE.ts, &kept);
  kept.seen = std::move(kept.listed);
  kept.listed.clear();
  return sessions;
}

std::vector<pyjson::Json> cisco_sessions_of(const pyjson::Json& users, double read_at) {
  return sessions_of(users, read_at, nullptr);
}

void reset_cisco_sessions_cache() {
  std::lock_guard lock(CISCO_OCCTL_LOCK);
  CISCO_OCCTL_CACHE = {};
}

}  // namespace tarvo::l2tp_cisco

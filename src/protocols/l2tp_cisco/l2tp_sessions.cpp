/*
 * Joins the interface list, the active-users file and pppd's own files into session records.
 * get_local_l2tp_sessions gathers the interfaces and the named users first, then takes the lock,
 * drops cache entries of vanished interfaces and settles user, pid and start time for each one
 * left. A cached entry whose process still lives is used without opening the pid file again;
 * otherwise the pid file and, if need be, the command line are read and a complete result is
 * cached. The reading helpers turn exceptions into empty or zero values, so one broken file does
 * not cost the other sessions.
 */
#include "protocols/l2tp_cisco/l2tp_sessions.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/files.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "protocols/l2tp_cisco/ppp_files.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// What a reading learnt of an interface's session while its pppd process lives.
struct CacheEntry {
  std::string username;
  int64_t pid = 0;
  // Kept from the first reading, so a later change to the pid file's time does not move the start
  // of a running session.
  double connected_at = 0;
};

// L2TP_LOCAL_LOCK guards L2TP_LOCAL_CACHE (interface name to entry) for every read and write.
std::mutex L2TP_LOCAL_LOCK;
std::map<std::string, CacheEntry> L2TP_LOCAL_CACHE;

std::set<std::string> ppp_interfaces() {
  std::set<std::string> names;
  try {
    for (std::string& name : files::list_dir(SYS_CLASS_NET)) {
      if (name.starts_with("ppp")) names.insert(std::move(name));
    }
  } catch (const std::exception&) {
    // Names gathered before the failure are dropped too; the caller then sees no interfaces and
    // empties its cache.
    return {};
  }
  return names;
}

// Interface to user from the active-users file, for the interfaces present.
std::map<std::string, std::string> file_users(const std::set<std::string>& interfaces) {
  std::map<std::string, std::string> users;
  std::string text;
  try {
    if (!active_l2tp_users_exists()) return users;
    text = read_active_l2tp_text();
  } catch (const std::exception&) {
    return users;
  }
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    std::string trimmed = pytext::strip(line);
    std::vector<std::string_view> parts = split_colon(trimmed);
    if (parts.size() != 2) continue;
    std::string user = pytext::strip(parts[0]);
    std::string iface = pytext::strip(parts[1]);
    // Lines for interfaces that are gone are ignored. With two lines for one interface the later
    // wins, while one user may hold several interfaces.
    if (!user.empty() && !iface.empty() && interfaces.contains(iface)) users[iface] = user;
  }
  return users;
}

bool process_lives(int64_t pid) {
  return path_exists("/proc/" + std::to_string(pid));
}

// The user named by pppd's arguments: "name <user>", "user <user>", "name=<user>" or
// "user=<user>", the first that occurs.
std::string command_line_user(int64_t pid) {
  try {
    std::string raw = read_existing("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw) {
      // The kernel separates the arguments in cmdline with NUL bytes; as spaces they can be split
      // like ordinary text.
      if (c == '\0') c = ' ';
    }
    std::string text = pytext::decode_ignore(raw);
    std::vector<std::string_view> args = pytext::split_ascii_whitespace(text);
    for (size_t i = 0; i < args.size(); ++i) {
      if ((args[i] == "name" || args[i] == "user") && i + 1 < args.size()) {
        return std::string(args[i + 1]);
      }
      if (args[i].starts_with("name=") || args[i].starts_with("user=")) {
        // For "name=ali" the "=" is at index 4, so the text from index 5, "ali", is returned.
        return std::string(args[i].substr(args[i].find('=') + 1));
      }
    }
  } catch (const std::exception&) {
  }
  return "";
}

int64_t interface_counter(const std::string& iface, const char* name) {
  try {
    return read_whole_number(
        read_existing(std::string(SYS_CLASS_NET) + "/" + iface + "/statistics/" + name));
  } catch (const std::exception&) {
    // An interface can go away between the listing and this read; its session is then still
    // reported, with a zero counter.
    return 0;
  }
}

pyjson::Json session_record(const std::string& username, const std::string& iface,
                            double connected_at, int64_t pid) {
  pyjson::Json record = pyjson::Json::object();
  record["username"] = username;
  record["server_id"] = "main";
  record["protocol"] = "L2TP_Local";
  record["ip"] = "Remote";
  record["v_ip"] = "10.10.x.x";
  record["interface"] = iface;
  record["bytes_received"] = interface_counter(iface, "rx_bytes");
  record["bytes_sent"] = interface_counter(iface, "tx_bytes");
  record["connected_at"] = connected_at;
  record["session_id"] = pid;
  record["source"] = "local";
  return record;
}

}  // namespace

std::vector<pyjson::Json> get_local_l2tp_sessions() {
  std::vector<pyjson::Json> sessions;
  // Read once, so sessions without a usable pid file time share the same connected_at within one
  // reading.
  const double current_system_time = timeutil::now();
  const std::set<std::string> all_iface_names = ppp_interfaces();
  const std::map<std::string, std::string> file_info_map = file_users(all_iface_names);

  std::lock_guard lock(L2TP_LOCAL_LOCK);
  std::erase_if(L2TP_LOCAL_CACHE,
                [&](const auto& item) { return !all_iface_names.contains(item.first); });

  // The set is sorted as text, so ppp10 comes before ppp2 in the result.
  for (const std::string& iface : all_iface_names) {
    std::string username;
    int64_t pid = 0;
    double conn_time = current_system_time;
    auto named = file_info_map.find(iface);
    auto cached = L2TP_LOCAL_CACHE.find(iface);
    // The pid is tested because an interface name can be reused by a new pppd; a dead pid leads to
    // the other branch, which replaces the entry once user and pid are known.
    if (cached != L2TP_LOCAL_CACHE.end() && process_lives(cached->second.pid)) {
      CacheEntry& entry = cached->second;
      // The active-users file overrules a remembered name, but a missing line there leaves the
      // remembered one in force.
      if (named != file_info_map.end() && named->second != entry.username) {
        entry.username = named->second;
      }
      username = entry.username;
      pid = entry.pid;
      conn_time = entry.connected_at;
    } else {
      if (named != file_info_map.end()) username = named->second;
      std::string pid_file = ppp_pid_file(iface);
      try {
        if (path_exists(pid_file)) {
          std::optional<double> mtime = modification_time(pid_file);
          // Caught just below: the session keeps the reading time and pid 0.
          if (!mtime) throw std::runtime_error("pid file vanished");
          conn_time = *mtime;
          pid = read_whole_number(read_existing(pid_file));
        }
      } catch (const std::exception&) {
      }
      // The command line is the last resort, and it needs a pid to find the process.
      if (username.empty() && pid > 0) username = command_line_user(pid);
      // A session without a pid is not cached, as there is no process to test later; it is
      // resolved anew at every reading.
      if (!username.empty() && pid > 0) {
        L2TP_LOCAL_CACHE[iface] = {.username = username, .pid = pid, .connected_at = conn_time};
      }
    }
    if (username.empty()) continue;
    sessions.push_back(session_record(username, iface, conn_time, pid));
  }
  return sessions;
}

void reset_l2tp_session_cache() {
  std::lock_guard lock(L2TP_LOCAL_LOCK);
  L2TP_LOCAL_CACHE.clear();
}

}  // namespace tarvo::l2tp_cisco

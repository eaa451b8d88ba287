#include "core/session_ends.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

constexpr std::string_view kMagic = "tarvo-session-end=1";

bool digits_within(std::string_view text, size_t most) {
  return !text.empty() && text.size() <= most && pytext::is_ascii_digits(text);
}

std::optional<int64_t> count_of(std::string_view text) {
  if (!digits_within(text, 19)) return std::nullopt;
  return pytext::to_int(text);
}

// An interface's name as a WireGuard record may give it: what wg-quick takes for one.
bool plain_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// The end to the nanosecond that a record's name gives ("<end in nanoseconds>.<pid>"), where it
// falls in the second of `end`; else `end`.
double precise_end(std::string_view id, double end) {
  const std::string_view ns = id.substr(0, id.find('.'));
  if (ns.size() < 10 || !pytext::is_ascii_digits(ns)) return end;
  const std::optional<int64_t> seconds = pytext::to_int(ns.substr(0, ns.size() - 9));
  const std::optional<int64_t> part = pytext::to_int(ns.substr(ns.size() - 9));
  if (!seconds || !part || static_cast<double>(*seconds) != end) return end;
  return static_cast<double>(*seconds) + static_cast<double>(*part) / 1e9;
}

// The names that could not be set aside, told once: a bounded memory that, when full, tells no
// more of them (one line says so) rather than forget and tell them all again.
constexpr size_t kToldMost = 1000;
std::mutex told_mutex;
std::set<std::string> told;
bool told_full = false;

void tell_once(const std::string& name, const std::string& why) {
  std::lock_guard lock(told_mutex);
  if (told.contains(name)) return;
  if (told.size() >= kToldMost) {
    if (!told_full)
      log::warning("More session end records cannot be set aside; they are passed over unlogged");
    told_full = true;
    return;
  }
  told.insert(name);
  log::warning("Session end record {} passed over: {}", log::shown(name), why);
}

// The folder beside the records' that cannot take what is set aside, told once for each cause:
// what is no record stays where it is meanwhile.
std::string folder_told;

void tell_folder_once(std::string_view aside, const std::string& why) {
  std::lock_guard lock(told_mutex);
  if (folder_told == why) return;
  folder_told = why;
  log::warning(
      "Session end entries that are no record stay where they are: {} cannot take them: "
      "{}",
      log::shown(aside), why);
}

// The records' folder opened as the panel's own real folder, so that every entry is read, moved
// and removed in it by name; Fd(-1) when it is missing, and when anything else stands there (a
// link, a folder others can write): the step that would read or empty it stops then, and says
// so once for each cause, naming the folder.
files::Fd open_records_dir(std::string_view dir, const char* step) {
  try {
    return files::open_own_dir_if_there(dir);
  } catch (const std::exception& e) {
    log::warning_once(std::string("session ends folder\n") + step + "\n" + e.what(),
                      std::string("The session end records are not ") + step + ": " + e.what());
    return files::Fd(-1);
  }
}

// Moves an entry that is no record out of the records' folder (open as `from`) into the one
// beside it, so that it is told once, here, and never read again. The folder beside is the
// panel's own real one (made here when missing); a link or anything else there is not followed.
void refuse(int from, std::string_view dir, const std::string& name, const char* why) {
  const std::string aside = session_ends_refused_dir(dir);
  std::optional<files::Fd> into;
  try {
    into.emplace(files::open_own_dir(aside, 0700).release());
  } catch (const std::exception& e) {
    tell_folder_once(aside, e.what());
    return;
  }
  {
    std::lock_guard lock(told_mutex);
    folder_told.clear();  // a cause that comes back is told again
  }
  if (::renameat2(from, name.c_str(), into->get(), name.c_str(), RENAME_NOREPLACE) == 0) {
    log::warning("Session end record {} moved to {}: {}", log::shown(name), log::shown(aside), why);
    return;
  }
  tell_once(name, std::string(why) + " (it cannot be moved aside: " +
                      std::error_code(errno, std::generic_category()).message() + ")");
}

}  // namespace

std::string session_ends_refused_dir(std::string_view dir) {
  return std::string(dir) + "-refused";
}

void refuse_session_end(const std::string& id, const char* why, std::string_view dir) {
  if (!session_end_id_valid(id)) return;
  files::Fd from = open_records_dir(dir, "set aside");
  if (from.get() >= 0) refuse(from.get(), dir, id, why);
}

bool session_end_id_valid(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return digits_within(name.substr(0, dot), 20) && digits_within(name.substr(dot + 1), 10);
}

std::optional<SessionEnd> parse_session_end(std::string_view id, std::string_view text) {
  if (text.ends_with('\0')) text.remove_suffix(1);
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t cut = text.find('\0', from);
    fields.push_back(text.substr(from, cut == std::string_view::npos ? cut : cut - from));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  if (fields.empty() || fields.front() != kMagic) return std::nullopt;
  constexpr std::array<std::string_view, 12> kKeys = {"proto",     "user",  "v_ip",     "real_ip",
                                                      "real_port", "sid",   "iface",    "rx",
                                                      "tx",        "start", "duration", "end"};
  std::array<std::optional<std::string_view>, kKeys.size()> values;
  for (size_t at = 1; at < fields.size(); ++at) {
    const std::string_view field = fields[at];
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    auto known = std::find(kKeys.begin(), kKeys.end(), key);
    if (known == kKeys.end()) continue;
    auto& slot = values[static_cast<size_t>(known - kKeys.begin())];
    if (slot || !pytext::is_utf8(value)) return std::nullopt;
    slot = value;
  }
  auto text_of = [&](size_t at) { return std::string(values[at].value_or("")); };
  SessionEnd out;
  out.id = std::string(id);
  out.proto = text_of(0);
  if (out.proto != "cisco" && out.proto != "openvpn" && out.proto != "l2tp" && out.proto != "wg")
    return std::nullopt;
  out.user = text_of(1);
  if (pytext::strip(out.user).empty()) return std::nullopt;
  out.v_ip = text_of(2);
  out.real_ip = text_of(3);
  out.real_port = text_of(4);
  out.sid = text_of(5);
  out.iface = text_of(6);
  if (out.proto == "wg" && (out.sid.empty() || !plain_interface_name(out.iface)))
    return std::nullopt;
  // A count the daemon left out is none; one that is there must be a whole number.
  auto count = [&](size_t at, int64_t& into) {
    if (!values[at] || values[at]->empty()) return true;
    std::optional<int64_t> n = count_of(*values[at]);
    if (!n) return false;
    into = *n;
    return true;
  };
  int64_t end = 0, start = -1, duration = -1;
  if (!values[11] || !count(11, end) || end == 0) return std::nullopt;
  if (!count(7, out.rx) || !count(8, out.tx) || !count(9, start) || !count(10, duration))
    return std::nullopt;
  out.end = static_cast<double>(end);
  out.ended_at = precise_end(id, out.end);
  if (start > 0)
    out.start = static_cast<double>(start);
  else if (duration >= 0 && duration <= end)
    out.start = static_cast<double>(end - duration);
  return out;
}

std::vector<SessionEnd> read_session_ends(std::string_view dir) {
  std::vector<SessionEnd> out;
  files::Fd folder = open_records_dir(dir, "read");
  if (folder.get() < 0) return out;
  std::vector<std::string> names;
  try {
    names = files::list_own_dir(folder.get(), dir);
  } catch (const std::exception& e) {
    log::warning("The session end records cannot be listed: {}", e.what());
    return out;
  }
  // Names begin with the end's time: the same length sorts them oldest first.
  std::erase_if(names, [&folder, dir](const std::string& name) {
    if (name.starts_with('.')) return true;  // a hook's record still being written
    if (!session_end_id_valid(name)) {
      refuse(folder.get(), dir, name, "not a record's name");
      return true;
    }
    return false;
  });
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& name : names) {
    if (out.size() >= SESSION_ENDS_PER_READING) break;
    std::optional<std::string> text;
    try {
      text = files::read_own_at(folder.get(), name, std::string(dir) + "/" + name,
                                SESSION_END_MAX_BYTES);
    } catch (const std::system_error&) {
    }
    if (!text) {
      refuse(folder.get(), dir, name, "not a regular file within the size bound");
      continue;
    }
    std::optional<SessionEnd> end = parse_session_end(name, *text);
    if (!end) {
      refuse(folder.get(), dir, name, "not a record");
      continue;
    }
    out.push_back(std::move(*end));
  }
  return out;
}

void remove_session_ends(const std::vector<std::string>& ids, std::string_view dir) {
  if (ids.empty()) return;
  files::Fd folder = open_records_dir(dir, "removed");
  if (folder.get() < 0) return;
  for (const std::string& id : ids) {
    if (!session_end_id_valid(id)) continue;
    if (::unlinkat(folder.get(), id.c_str(), 0) != 0 && errno != ENOENT)
      log::warning("The session end record {} cannot be removed: errno {}", id, errno);
  }
}

namespace {

// The fields of the record's file, in the hooks' order.
std::string record_text(const SessionEnd& end) {
  std::string out(kMagic);
  auto add = [&out](std::string_view key, std::string_view value) {
    out.push_back('\0');
    out.append(key).append(1, '=').append(value);
  };
  add("proto", end.proto);
  add("user", end.user);
  add("v_ip", end.v_ip);
  add("real_ip", end.real_ip);
  add("real_port", end.real_port);
  add("sid", end.sid);
  add("iface", end.iface);
  add("rx", std::to_string(end.rx));
  add("tx", std::to_string(end.tx));
  add("start", end.start ? std::to_string(static_cast<int64_t>(*end.start)) : "");
  add("duration", "");
  add("end", std::to_string(static_cast<int64_t>(end.end)));
  out.push_back('\0');
  return out;
}

// The last end this process gave a record, in nanoseconds: the next one, read within the same
// second, is later, so that no two share a name; a clock set back further is taken as it is.
std::mutex written_mutex;
int64_t last_written_ns = 0;

}  // namespace

std::string write_session_end(SessionEnd end, std::string_view dir) {
  int64_t ns = static_cast<int64_t>(timeutil::now() * 1e9);
  {
    std::lock_guard lock(written_mutex);
    if (ns <= last_written_ns && last_written_ns - ns < 1000000000) ns = last_written_ns + 1;
    last_written_ns = ns;
  }
  end.id = std::to_string(ns) + "." + std::to_string(::getpid());
  end.end = static_cast<double>(ns / 1000000000);
  end.ended_at = precise_end(end.id, end.end);
  files::ensure_own_dir(dir, 0700);
  files::replace(std::string(dir) + "/" + end.id, record_text(end), 0600);
  return end.id;
}

pyjson::Json session_end_object(const SessionEnd& end) {
  pyjson::Json o = pyjson::Json::object();
  o["username"] = end.user;
  if (end.proto == "wg") {
    // As the live readers of wg1 and the extra interfaces give a peer.
    const bool main_interface = end.iface == "wg1";
    o["protocol"] = main_interface ? std::string("WG1_Local") : "WireGuard (" + end.iface + ")";
    if (!main_interface) o["instance"] = end.iface;
    o["v_ip"] = end.v_ip;
    o["session_id"] = end.sid;
    o["public_key"] = end.sid;
    o["peer_key"] = end.sid;
  } else {
    o["protocol"] = end.proto;
    const bool l2tp = end.proto == "l2tp";
    // As the live readers of L2TP give them, so that the record has the live session's keys.
    o["ip"] = l2tp ? std::string("Remote") : end.real_ip;
    o["real_ip"] = end.real_ip;
    o["v_ip"] = l2tp ? std::string("10.10.x.x") : end.v_ip;
    o["interface"] = end.iface;
    o["session_id"] = end.sid;
  }
  o["bytes_received"] = end.rx;
  o["bytes_sent"] = end.tx;
  if (end.start) o["connected_at"] = *end.start;
  o["ended_at"] = end.ended_at > 0 ? end.ended_at : end.end;
  o["end_id"] = end.id;
  return o;
}

}  // namespace tarvo::core

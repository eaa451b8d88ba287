#include "backup/flat_credentials_merge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "backup/constants.hpp"
#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::backup {
namespace {

constexpr std::string_view kWireguardDir = "/etc/wireguard/";

// The key of an entry line, or "" for a line that is no entry.
using KeyRule = std::string (*)(std::string_view line);

std::string chap_secrets_key(std::string_view line) {
  static const regex::Regex entry(R"re(^\s*"([^"]+)")re");
  std::optional<regex::Match> m = entry.match(line);
  return m ? std::string(m->group(1)) : std::string();
}

std::string ocpasswd_key(std::string_view line) {
  std::string trimmed = pytext::strip(line);
  return trimmed.substr(0, trimmed.find(':'));
}

// A file's text as UTF-8 lines, each ending with one LF (CR LF and a lone CR read as LF); a last
// line without an end stays without one.
std::vector<std::string> text_lines(std::string_view text, std::string_view what) {
  if (!pytext::is_utf8(text)) throw std::runtime_error(std::string(what) + " is not UTF-8 text");
  std::string unified = pytext::universal_newlines(text);
  std::vector<std::string> lines;
  for (std::string_view line : pytext::split_lines_keepends(unified)) lines.emplace_back(line);
  return lines;
}

std::string read_backup(const std::string& backup_path) {
  std::optional<std::string> text = files::read_real(backup_path);
  if (!text) throw std::system_error(ENOENT, std::generic_category(), backup_path);
  return *text;
}

// The backup lines whose entries the live text lacks, each ending with LF, in backup order.
std::string missing_lines(std::string_view live_text, const std::vector<std::string>& backup,
                          KeyRule key_of) {
  std::set<std::string, std::less<>> live_keys;
  for (const std::string& line : text_lines(live_text, "the live file")) {
    std::string key = key_of(line);
    if (!key.empty()) live_keys.insert(std::move(key));
  }
  std::string added;
  for (const std::string& line : backup) {
    std::string key = key_of(line);
    if (key.empty() || live_keys.count(key)) continue;
    added += line;
    if (line.back() != '\n') added += '\n';
  }
  return added;
}

// The backup's lines without the entries that hold, before their line end, a character that
// ends or rewrites a line: such an entry is not merged, and the log names it.
std::vector<std::string> whole_entries(std::vector<std::string> lines, KeyRule key_of,
                                       const std::string& live_path) {
  std::erase_if(lines, [&](const std::string& line) {
    std::string key = key_of(line);
    if (key.empty()) return false;
    std::string_view body(line);
    if (body.ends_with('\n')) body.remove_suffix(1);
    std::optional<std::string> refused =
        line_text::line_refusal(line_text::row_name("user", key),
                                "its line of " + live_path.substr(live_path.rfind('/') + 1), body,
                                line_text::CREDENTIAL_FILE);
    if (!refused) return false;
    log::warning("Restore: {} entry for {} was not added: {}", log::shown(live_path),
                 log::shown(key), *refused);
    return true;
  });
  return lines;
}

// Creates an empty live file (0600, parents made) unless something is there already.
void create_empty(const std::string& live_path) {
  files::ensure_dir(paths::parent(live_path));
  std::string real = paths::real(live_path);
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + live_path);
  }
  if (fd >= 0) ::close(fd);
}

// Appends the missing entries under the exclusive flock on the live file, which every rewrite of
// these files takes; the live bytes stay as they are.
bool merge_text_file(const std::string& live_path, const std::string& backup_path, KeyRule key_of) {
  std::vector<std::string> backup =
      whole_entries(text_lines(read_backup(backup_path), "the backup copy"), key_of, live_path);
  bool changed = false;
  auto append_missing = [&](std::string_view live_text) {
    std::string added = missing_lines(live_text, backup, key_of);
    changed = !added.empty();
    if (!changed) return std::string(live_text);
    std::string text(live_text);
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += '\n';
    return text + added;
  };
  if (files::rewrite(live_path, append_missing)) return changed;
  if (missing_lines("", backup, key_of).empty()) return false;
  create_empty(live_path);
  if (!files::rewrite(live_path, append_missing)) {
    throw std::system_error(ENOENT, std::generic_category(), live_path + " vanished");
  }
  return changed;
}

bool empty_like(const pyjson::Json& value) {
  return !pytext::truthy(value);
}

// A peer store's object: an empty-like value reads as the empty object; any other value that is
// not an object throws.
pyjson::Json peer_object(pyjson::Json value, std::string_view what) {
  if (empty_like(value)) return pyjson::Json::object();
  if (!value.is_object()) {
    throw std::runtime_error(std::string(what) + " holds a JSON " + pytext::type_name(value) +
                             ", not an object");
  }
  return value;
}

pyjson::Json load_peers_text(std::string_view text) {
  return pyjson::loads(text, {.keep_number_text = true});
}

// The owner's lock of a peer store: the wg1 store's and each extra instance's; a peer file
// elsewhere has no owner in this process.
struct StoreLock {
  std::optional<std::unique_lock<std::recursive_mutex>> wg1;
  std::optional<exec::KeyLocks::Guard> instance;
};

void lock_store(StoreLock& lock, const std::string& live_path, std::string_view filename) {
  if (live_path == wireguard::WG1_PEERS_DB) {
    lock.wg1.emplace(wireguard::wg1_local_db_lock());
  } else if (live_path.substr(0, kWireguardDir.size()) == kWireguardDir &&
             live_path.find('/', kWireguardDir.size()) == std::string::npos) {
    lock.instance.emplace(wireguard::wg_instance_store_lock(
        filename.substr(0, filename.size() - PEERS_FILE_SUFFIX.size())));
  }
}

bool merge_peer_file(const std::string& live_path, const std::string& backup_path,
                     const std::string& filename) {
  pyjson::Json backup_data;
  try {
    backup_data = load_peers_text(read_backup(backup_path));
  } catch (const std::exception&) {
    return false;  // a backup copy that cannot be used adds nothing
  }
  backup_data = peer_object(std::move(backup_data), "the backup copy");

  StoreLock lock;
  lock_store(lock, live_path, filename);
  pyjson::Json live_data = pyjson::Json::object();
  if (std::optional<std::string> text = files::read(live_path)) {
    // A damaged live store is an error, never empty: it stays as it is.
    pyjson::Json parsed;
    try {
      parsed = load_peers_text(*text);
    } catch (const pyjson::ParseError& e) {
      throw std::runtime_error(std::string("the live file is not valid JSON: ") + e.what());
    }
    live_data = peer_object(std::move(parsed), "the live file");
  }

  // The ordered object looks members up one by one: the names go into a set of their own, and
  // additions are appended to its member list directly.
  auto& members =
      static_cast<pyjson::Json::object_t::Container&>(live_data.get_ref<pyjson::Json::object_t&>());
  const auto& backup_members = backup_data.get_ref<const pyjson::Json::object_t&>();
  members.reserve(members.size() + backup_members.size());  // the names below stay in place
  std::unordered_set<std::string_view> live_names;
  std::unordered_set<std::string> used_addresses, used_keys;
  for (auto* set : {&used_addresses, &used_keys}) set->reserve(members.capacity());
  live_names.reserve(members.capacity());
  auto take = [&](const pyjson::Json& entry) {
    auto [address, key] = peer_identity(entry);
    if (address) used_addresses.insert(*address);
    if (key) used_keys.insert(*key);
  };
  for (const auto& [name, entry] : members) {
    live_names.insert(name);
    take(entry);
  }

  bool changed = false;
  for (const auto& [name, entry] : backup_members) {
    if (live_names.contains(name)) continue;
    auto [address, key] = peer_identity(entry);
    if ((address && used_addresses.count(*address)) || (key && used_keys.count(*key))) {
      log::warning(
          "Restore: {} entry for {} was not added: its address or key is already used by another "
          "account on this panel",
          log::shown(filename), log::shown(name));
      continue;
    }
    members.emplace_back(name, entry);
    live_names.insert(name);  // a repeated name of the backup's file is read once already
    take(entry);
    changed = true;
  }
  if (!changed) return false;
  files::ensure_dir(paths::parent(live_path));
  files::replace(live_path, pyjson::dumps(live_data), 0600);
  return true;
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> peer_identity(
    const pyjson::Json& entry) {
  if (!entry.is_object()) return {std::nullopt, std::nullopt};
  auto member = [&](const char* name) -> const pyjson::Json* {
    auto it = entry.find(name);
    return it == entry.end() || empty_like(*it) ? nullptr : &*it;
  };
  auto text = [](const pyjson::Json* value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    std::string trimmed = pytext::strip(pytext::str(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  const pyjson::Json* address = member("allowed_ip");
  if (!address) address = member("allowed_ips");
  std::optional<std::string> address_text;
  if (address) {
    std::string whole = pytext::str(*address);
    std::string before_prefix = pytext::strip(whole.substr(0, whole.find('/')));
    if (!before_prefix.empty()) address_text = before_prefix;
  }
  return {address_text, text(member("public_key"))};
}

bool merge_flat_credentials_file(const std::string& live_path, const std::string& backup_path) {
  std::error_code ec;
  if (!std::filesystem::exists(backup_path, ec)) return false;
  std::string filename = live_path.substr(live_path.rfind('/') + 1);
  try {
    if (filename == "chap-secrets")
      return merge_text_file(live_path, backup_path, chap_secrets_key);
    if (filename == "ocpasswd") return merge_text_file(live_path, backup_path, ocpasswd_key);
    if (filename.ends_with(PEERS_FILE_SUFFIX))
      return merge_peer_file(live_path, backup_path, filename);
    return false;
  } catch (const std::exception& e) {
    log::error("_merge_flat_credentials_file failed for {}: {}", log::shown(live_path), e.what());
    return false;
  }
}

}  // namespace tarvo::backup

// The wg1 peers of the users a database merge restored: the peer store follows their rows.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "backup/restore/copy.hpp"
#include "backup/restore/merge/users.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::backup {
namespace {

using pyjson::Json;

constexpr const char* kBackupStore = "/etc/wireguard/wg1_peers.json";

// The backup's store: nothing when it has none or it cannot be used (a copy that is not a JSON
// object adds nothing, as a damaged member never does).
std::optional<Json> backup_store(const std::string& extract_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(extract_dir + kBackupStore, ec)) return std::nullopt;
  try {
    std::optional<std::string> file =
        backup_regular_file(canonical_extract_dir(extract_dir), extract_dir + kBackupStore);
    if (!file) return std::nullopt;
    std::optional<std::string> text = files::read_real(*file);
    if (!text) return std::nullopt;
    Json store = pyjson::loads(*text, {.keep_number_text = true});
    if (store.is_object()) return store;
    log::warning("Restore: the backup's wg1_peers.json holds no object: no peer taken from it");
  } catch (const std::exception& e) {
    log::warning("Restore: the backup's wg1_peers.json cannot be used: {}", e.what());
  }
  return std::nullopt;
}

// An entry's key and address as the peer repair compares them.
std::string key_of(const Json& entry) {
  return pytext::strip(wireguard::wg_entry_text(entry, "public_key"));
}
std::string address_of(const Json& entry) {
  const std::string address = pytext::strip(wireguard::wg_entry_address(entry));
  return address.empty() ? address : wireguard::wg_host_prefix(address);
}

// Who holds each key and address in the store, kept as it changes.
class Holders {
 public:
  explicit Holders(const Json& store) {
    for (auto it = store.begin(); it != store.end(); ++it) take(it.key(), *it);
  }
  void take(const std::string& name, const Json& entry) {
    if (const std::string key = key_of(entry); !key.empty()) keys_.emplace(key, name);
    if (const std::string address = address_of(entry); !address.empty()) {
      addresses_.emplace(address, name);
    }
  }
  void drop(const std::string& name, const Json& entry) {
    auto erase = [&name](std::unordered_multimap<std::string, std::string>& held,
                         const std::string& value) {
      for (auto [at, end] = held.equal_range(value); at != end; ++at) {
        if (at->second == name) {
          held.erase(at);
          return;
        }
      }
    };
    erase(keys_, key_of(entry));
    erase(addresses_, address_of(entry));
  }
  // Whether an entry of another name holds the key or the address.
  bool held_by_another(const std::string& name, const std::string& key,
                       const std::string& address) const {
    auto other = [&name](const std::unordered_multimap<std::string, std::string>& held,
                         const std::string& value) {
      for (auto [at, end] = held.equal_range(value); at != end; ++at) {
        if (at->second != name) return true;
      }
      return false;
    };
    return other(keys_, key) || other(addresses_, address);
  }

 private:
  std::unordered_multimap<std::string, std::string> keys_, addresses_;
};

}  // namespace

void merge_restored_wg1_peers(const std::string& extract_dir,
                              const std::vector<MergeContext::RestoredWg1>& restored) {
  if (restored.empty()) return;
  try {
    const std::optional<Json> backup = backup_store(extract_dir);
    std::unordered_map<std::string_view, const Json*> backed_up;
    if (backup) {
      for (auto it = backup->begin(); it != backup->end(); ++it) backed_up.emplace(it.key(), &*it);
    }
    std::lock_guard lock(wireguard::wg1_local_db_lock());
    // A panel without a store gets one only for a peer to add.
    std::error_code ec;
    const auto kind = std::filesystem::symlink_status(paths::real(wireguard::WG1_PEERS_DB), ec);
    if (ec) throw std::system_error(ec, wireguard::WG1_PEERS_DB);
    Json store = kind.type() == std::filesystem::file_type::not_found ? Json::object()
                                                                      : wireguard::wg1_load_peers();
    // The members in their order, looked up by name; a peer that goes is marked, and the
    // store is made again from what is left.
    auto& members = static_cast<Json::object_t::Container&>(store.get_ref<Json::object_t&>());
    std::unordered_map<std::string, size_t> at;
    at.reserve(members.size() + restored.size());
    for (size_t i = 0; i < members.size(); ++i) at.emplace(members[i].first, i);
    std::vector<bool> gone(members.size(), false);
    Holders holders(store);
    bool changed = false;
    for (const MergeContext::RestoredWg1& user : restored) {
      if (user.username.empty()) continue;
      const std::string address =
          user.address.empty() ? user.address : wireguard::wg_host_prefix(user.address);
      auto found = at.find(user.username);
      Json* current =
          found == at.end() || gone[found->second] ? nullptr : &members[found->second].second;
      auto from_backup = backed_up.find(user.username);
      const bool wanted = !user.public_key.empty() && !address.empty() &&
                          from_backup != backed_up.end() && from_backup->second->is_object();
      if (wanted && !holders.held_by_another(user.username, user.public_key, address)) {
        Json entry = *from_backup->second;
        entry["public_key"] = user.public_key;
        entry["allowed_ip"] = address;
        if (current && *current == entry) continue;
        if (current) {
          holders.drop(user.username, *current);
          *current = entry;
        } else {
          at[user.username] = members.size();
          members.emplace_back(user.username, entry);
          gone.push_back(false);
        }
        holders.take(user.username, entry);
        changed = true;
        continue;
      }
      if (wanted) {
        log::warning(
            "Restore: the wg1 peer of {} was not added: its address or key is held by another "
            "peer on this panel",
            log::shown(user.username));
      }
      // No peer of the backup's for the row: one that the row does not hold goes.
      const bool agrees = current && current->is_object() && key_of(*current) == user.public_key &&
                          address_of(*current) == address;
      if (current && !agrees) {
        holders.drop(user.username, *current);
        gone[found->second] = true;
        changed = true;
      }
    }
    if (!changed) return;
    Json kept = Json::object();
    auto& left = static_cast<Json::object_t::Container&>(kept.get_ref<Json::object_t&>());
    left.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (!gone[i]) left.emplace_back(members[i].first, std::move(members[i].second));
    }
    wireguard::wg1_save_peers(kept);
    wireguard::wg1_build_conf_from_db();
  } catch (const std::exception& e) {
    log::error("Restore: the wg1 peers of the restored users were not written: {}", e.what());
  }
}

}  // namespace tarvo::backup

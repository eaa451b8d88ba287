/*
 * Keeps, per agent address, the users with missed commands, and mirrors the lists to a JSON file
 * once that is switched on. A function that uses the lists takes the lock and calls load_kept()
 * first, and one that changes what the file holds ends in save_kept(). Places and tickets come
 * from one rising counter: the place fixes a user's order, the ticket tells a later miss from the
 * one a caller has read. A caller gets tickets from kept_changes() and hands them back to
 * confirm_kept_changes() once the users have reached the node.
 */
#include "nodes/kept_changes.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"

namespace tarvo::nodes {
namespace {

struct KeptEntry {
  int64_t place = 0;  // the order of the first miss
  int64_t ticket = 0;
  std::set<std::string> kinds;
  std::string why;
};

using KeptUsers = std::map<std::string, KeptEntry, std::less<>>;

// Under g_kept_lock: the lists by address, whether the file was read, why it was not taken, and
// the counter the places and tickets come from.
std::mutex g_kept_lock;
std::map<std::string, KeptUsers, std::less<>> g_kept;
bool g_kept_loaded = false;
bool g_kept_on_disk = false;
std::string g_kept_root;  // the process's root when the list was read
std::string g_kept_damage;
int64_t g_kept_counter = 0;

std::string text_member(const pyjson::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("an entry has no text \"") + key + "\"");
  }
  return it->get<std::string>();
}

// The lists the file holds, in their order.
std::map<std::string, KeptUsers, std::less<>> parse_kept(const std::string& text) {
  std::map<std::string, KeptUsers, std::less<>> lists;
  const pyjson::Json document = pyjson::loads(text);
  if (!document.is_object()) throw std::invalid_argument("not a mapping of addresses");
  for (const auto& [address, entries] : document.items()) {
    if (!entries.is_array()) throw std::invalid_argument("the users of an address are no list");
    KeptUsers& users = lists[address];
    for (const pyjson::Json& entry : entries) {
      if (!entry.is_object()) throw std::invalid_argument("an entry is not a mapping");
      // A name listed twice under one address ends as one entry, with the kinds of both and the
      // later place.
      KeptEntry& kept = users[text_member(entry, "username")];
      // The file holds no numbers, so its order supplies them: with the counter at 0, the first
      // two entries get 1 and 2. The counter is not reset on a reload, so a ticket read before it
      // cannot match an entry made after it.
      kept.place = kept.ticket = ++g_kept_counter;
      auto kinds = entry.find("kinds");
      if (kinds == entry.end() || !kinds->is_array()) {
        throw std::invalid_argument("an entry has no list of kinds");
      }
      for (const pyjson::Json& kind : *kinds) {
        if (!kind.is_string()) throw std::invalid_argument("a kind is not a text");
        kept.kinds.insert(kind.get<std::string>());
      }
    }
  }
  return lists;
}

// The caller must hold g_kept_lock, here and in save_kept(): neither takes it, and the mutex is
// not recursive.
void load_kept() {
  std::string root = paths::root();
  if (g_kept_loaded && root == g_kept_root) return;
  g_kept.clear();
  g_kept_damage.clear();
  g_kept_root = std::move(root);
  // Set before the file is read, so that a file that fails is tried and logged once, not again at
  // every use.
  g_kept_loaded = true;
  if (!g_kept_on_disk) return;
  try {
    std::optional<std::string> text = files::read_own(KEPT_CHANGES_PATH);
    // parse_kept() throws at the first malformed entry and g_kept is assigned only on success, so
    // a file is taken whole or not at all.
    if (text) g_kept = parse_kept(*text);
  } catch (const std::exception& e) {
    g_kept.clear();
    g_kept_damage = e.what();
    log::error(
        "{} cannot be read ({}); it is not saved over, and what the nodes missed before "
        "is not known",
        KEPT_CHANGES_PATH, e.what());
  }
}

// The pointers lead into `users`, so they hold only while the lock is held and no entry is erased.
std::vector<std::pair<const std::string*, const KeptEntry*>> in_order(const KeptUsers& users) {
  std::vector<std::pair<const std::string*, const KeptEntry*>> ordered;
  ordered.reserve(users.size());
  for (const auto& [name, entry] : users) ordered.emplace_back(&name, &entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second->place < b.second->place; });
  return ordered;
}

void save_kept() {
  if (!g_kept_on_disk || !g_kept_damage.empty()) return;
  pyjson::Json document = pyjson::Json::object();
  for (const auto& [address, users] : g_kept) {
    if (users.empty()) continue;
    pyjson::Json entries = pyjson::Json::array();
    // The order of this array is the only record of the places; tickets and the words of refusals
    // are not written and so end with the process.
    for (const auto& [name, entry] : in_order(users)) {
      pyjson::Json kinds = pyjson::Json::array();
      for (const std::string& kind : entry->kinds) kinds.push_back(kind);
      entries.push_back({{"username", *name}, {"kinds", std::move(kinds)}});
    }
    document[address] = std::move(entries);
  }
  try {
    files::ensure_own_dir("/root/instance", 0700);
    files::replace(KEPT_CHANGES_PATH, pyjson::dumps(document), 0600);
  } catch (const std::exception& e) {
    // The error goes no further, and the list in memory stays ahead of the file until a later
    // save, which writes the whole list again.
    log::error("{} could not be written: {}", KEPT_CHANGES_PATH, e.what());
  }
}

}  // namespace

void keep_missed_commands(const std::string& address, const std::vector<MissedCommand>& missed) {
  if (address.empty() || missed.empty()) return;
  std::lock_guard guard(g_kept_lock);
  load_kept();
  KeptUsers& users = g_kept[address];
  bool grew = false;
  for (const auto& [username, kind] : missed) {
    auto [it, made] = users.try_emplace(username);
    KeptEntry& entry = it->second;
    // A new user's place equals its first ticket, a known user's place stays. With the counter at
    // 7, a new user gets place 8 and ticket 8; if the same user misses again when the counter is
    // at 9, the ticket becomes 10 and the place is still 8.
    if (made) entry.place = g_kept_counter + 1;
    entry.ticket = ++g_kept_counter;
    // The insert stands first because `||` stops at the first true operand: behind `made` or
    // `grew`, it would be skipped and the kind lost.
    grew = entry.kinds.insert(kind).second || made || grew;
  }
  // A repeated miss of a known kind changes only the ticket, which the file does not hold, so it
  // costs no write.
  if (grew) save_kept();
}

std::vector<KeptChange> kept_changes(const std::string& address) {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  std::vector<KeptChange> out;
  auto it = g_kept.find(address);
  if (it == g_kept.end()) return out;
  for (const auto& [name, entry] : in_order(it->second)) {
    out.push_back({*name, entry->kinds, entry->ticket, entry->why});
  }
  return out;
}

bool has_kept_changes(const std::string& address) {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  auto it = g_kept.find(address);
  return it != g_kept.end() && !it->second.empty();
}

bool any_kept_changes() {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  return std::any_of(g_kept.begin(), g_kept.end(),
                     [](const auto& list) { return !list.second.empty(); });
}

std::size_t confirm_kept_changes(const std::string& address,
                                 const std::vector<std::pair<std::string, int64_t>>& reached) {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  auto list = g_kept.find(address);
  if (list == g_kept.end()) return 0;
  std::size_t gone = 0;
  for (const auto& [username, ticket] : reached) {
    auto entry = list->second.find(username);
    // A ticket that differs means the user missed another change after the caller read the list,
    // so the entry stays for the next attempt. A user named twice in `reached` is counted once, as
    // the second lookup finds nothing.
    if (entry == list->second.end() || entry->second.ticket != ticket) continue;
    list->second.erase(entry);
    ++gone;
  }
  if (list->second.empty()) g_kept.erase(list);
  if (gone > 0) save_kept();
  return gone;
}

void note_kept_change_refused(const std::string& address, const std::string& username,
                              const std::string& why) {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  auto list = g_kept.find(address);
  if (list == g_kept.end()) return;
  auto entry = list->second.find(username);
  // Only a user already kept gets the words, so the miss has to be entered before its refusal is
  // noted. The ticket is untouched and nothing is saved.
  if (entry != list->second.end()) entry->second.why = why;
}

void forget_kept_changes(const std::string& address) {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  if (g_kept.erase(address) > 0) save_kept();
}

std::string kept_changes_damage() {
  std::lock_guard guard(g_kept_lock);
  load_kept();
  return g_kept_damage;
}

void keep_changes_on_disk(bool on) {
  std::lock_guard guard(g_kept_lock);
  g_kept_on_disk = on;
  // The next use starts from an empty list and, when the disk is on, fills it from the file; what
  // was held in memory alone until then is dropped.
  g_kept_loaded = false;
}

void reload_kept_changes() {
  std::lock_guard guard(g_kept_lock);
  g_kept_loaded = false;
}

}  // namespace tarvo::nodes

#include "core/settings.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/change_watch.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/stamped_cache.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

// Serialises every save of this process and every load-change-save around one.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

[[noreturn]] void refuse(const std::string& why) {
  std::string message = std::string("Refusing to save settings over ") + SETTINGS_FILE + ": " + why;
  log::error("{}", message);
  throw SettingsError(message);
}

// The way to the file that the store approved, by the file's real path: the links that the first
// read of a file followed (none when the path held the file itself) and the path of the file they
// lead to. A way that changed since (a link that leads elsewhere, a link that appeared or went
// away) is not taken: the reads give the document read last, and the writes are refused.
struct ApprovedWays {
  std::mutex lock;
  std::map<std::string, files::LinkChain> ways;
};
ApprovedWays& approved_ways() {
  static ApprovedWays held;
  return held;
}

// Why the way to the file taken now is not the approved one, when it is not.
std::optional<std::string> way_change(const std::string& real, const files::LinkChain& now) {
  ApprovedWays& held = approved_ways();
  std::lock_guard guard(held.lock);
  auto it = held.ways.find(real);
  if (it == held.ways.end()) return std::nullopt;
  return files::link_chain_change({it->second.hops, it->second.file, now.identity}, now);
}

// The first way that led to a file (read or written along it) is the approved one.
void approve_way(const std::string& real, const files::LinkChain& way) {
  ApprovedWays& held = approved_ways();
  std::lock_guard guard(held.lock);
  held.ways.try_emplace(real, way);
}

// The file's text, nullopt when there is none, with the way it was read along in `way`. What
// stands there and cannot be read (a FIFO, a folder, a link that is not root's own or that leads
// elsewhere than before, a file past the bound) throws SettingsError naming the file and why.
std::optional<std::string> read_text(files::LinkChain* way = nullptr) {
  const std::string real = paths::real(SETTINGS_FILE);
  files::LinkChain taken;
  std::optional<std::string> text;
  try {
    text = files::read_own_or_root_link(SETTINGS_FILE, files::OWN_FILE_LIMIT, &taken);
  } catch (const std::exception& e) {
    throw SettingsError(std::string("The settings file ") + SETTINGS_FILE +
                        " cannot be read: " + e.what());
  }
  if (std::optional<std::string> change = way_change(real, taken))
    throw SettingsError(std::string("The settings file ") + SETTINGS_FILE +
                        " cannot be read: its way changed since it was approved (" + *change + ")");
  if (taken.identity) approve_way(real, taken);
  if (way) *way = std::move(taken);
  return text;
}

// The stored document for the database members, nullopt when there is no file or a blank one;
// the way it was read along in `way`. Refuses when the file cannot be read or parsed, or holds
// JSON that is not an object.
std::optional<Json> stored_document(files::LinkChain& way) {
  std::optional<std::string> text;
  try {
    text = read_text(&way);
  } catch (const SettingsError& e) {
    const std::string why = e.what();
    const std::string said =
        std::string("The settings file ") + SETTINGS_FILE + " cannot be read: ";
    refuse(std::string("it cannot be read (") +
           (why.starts_with(said) ? why.substr(said.size()) : why) + ")");
  }
  if (!text || blank(*text)) return std::nullopt;
  Json stored;
  try {
    stored = pyjson::loads(*text);
  } catch (const pyjson::ParseError& e) {
    refuse(std::string("it does not hold valid JSON (") + e.what() + ")");
  }
  if (!stored.is_object()) refuse("it does not hold a JSON object");
  return stored;
}

// Replaces the file at the end of the way only while the way still leads to the file that was
// checked along it (`checked`; else the approved way), checking every hop again; refuses (a
// warning naming the hop that changed, SettingsError) otherwise, writing nothing.
void replace_along(const std::string& text, std::optional<unsigned> mode,
                   const files::LinkChain* checked) {
  const std::string real = paths::real(SETTINGS_FILE);
  files::LinkChain now;
  std::optional<std::string> why;
  try {
    now = files::own_or_root_link_chain(SETTINGS_FILE);
    std::optional<std::string> change =
        checked ? files::link_chain_change(*checked, now) : way_change(real, now);
    if (change) why = "its way changed since it was checked (" + *change + ")";
  } catch (const std::system_error& e) {
    why = e.what();
  }
  if (why) {
    std::string message = std::string("Refusing to save settings over ") + SETTINGS_FILE + ": " +
                          *why + "; the settings read last stay in force";
    log::warning("{}", message);
    throw SettingsError(message);
  }
  files::replace(paths::system_path(now.file), text, mode);
  approve_way(real, now);
}

// The last document read from each file (by real path), and the cause last warned of while it
// could not be read: a file that cannot be read leaves the last good document in force, with
// one warning for each file and cause.
struct LastGood {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const Json>> documents;
  std::map<std::string, std::string> warned;
};
LastGood& last_good() {
  static LastGood held;
  return held;
}

void keep_good(const std::string& real, std::shared_ptr<const Json> document) {
  LastGood& held = last_good();
  std::lock_guard guard(held.lock);
  held.documents[real] = std::move(document);
  held.warned.erase(real);
}

// The last good document of the file at `real` in place of one that cannot be read, warned of
// once for the cause; without one, the error itself.
std::shared_ptr<const Json> in_place_of_unreadable(const std::string& real,
                                                   const SettingsError& error) {
  LastGood& held = last_good();
  std::lock_guard guard(held.lock);
  auto it = held.documents.find(real);
  if (it == held.documents.end()) throw error;
  std::string& warned = held.warned[real];
  if (warned != error.what()) {
    warned = error.what();
    log::warning("{}; the settings read last stay in force", error.what());
  }
  return it->second;
}

// The documents last parsed, by the file they came from. No file (or no regular one) is a
// version of its own: the defaults are kept until one is there.
files::StampedCache<std::shared_ptr<const Json>>& kept() {
  static files::StampedCache<std::shared_ptr<const Json>> cache;
  return cache;
}

// Saves of this process so far: a document a read scope holds is given again only while no
// save came after it.
std::atomic<std::uint64_t> saves{0};

// The document a read scope of this thread gave last.
constexpr double kScopeLookEvery = 1;
struct ScopeKept {
  int scopes = 0;  // alive on this thread
  std::shared_ptr<const Json> document;
  std::string real;
  std::uint64_t saves = 0;
  double looked_at = 0;  // monotonic
};
thread_local ScopeKept scope_kept;

// The document of a file's text with the defaults filled in. Text that is not JSON, or JSON
// that is not an object, reads as an empty object.
Json with_defaults(const std::string& text) {
  Json settings = Json::object();
  if (!blank(text)) {
    try {
      settings = pyjson::loads(text);
    } catch (const std::exception&) {
      settings = Json::object();
    }
  }
  if (!settings.is_object()) settings = Json::object();
  Json defaults = settings_defaults();
  for (auto& [member, value] : defaults.items())
    if (!settings.contains(member)) settings[member] = std::move(value);
  return settings;
}

void save_locked(Json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("the settings document is not an object");
  files::LinkChain way;
  if (auto stored = stored_document(way)) {
    for (const char* member : SETTINGS_DB_MEMBERS) {
      if (settings.contains(member)) continue;
      auto it = stored->find(member);
      if (it != stored->end()) settings[member] = *it;
    }
  }
  std::string text = pyjson::dumps(settings);
  replace_along(text, 0600, &way);
  // What a read of the new file gives, kept with the new file's stamp.
  std::string real = paths::real(SETTINGS_FILE);
  auto document = std::make_shared<const Json>(with_defaults(text));
  if (auto stamp = files::stamp_of(real)) kept().put(real, stamp, document);
  keep_good(real, std::move(document));
  saves.fetch_add(1, std::memory_order_acq_rel);
}

// The file's document with the defaults, read now, and kept as the last good one; an
// unreadable file throws SettingsError.
Json read_now() {
  std::optional<std::string> text = read_text();
  Json document = with_defaults(text ? *text : std::string());
  keep_good(paths::real(SETTINGS_FILE), std::make_shared<const Json>(document));
  return document;
}

// The document of the file at `real` as it is now.
std::shared_ptr<const Json> file_snapshot(const std::string& real) {
  // The document each thread was last given, with the file's stamp then and the watch's mark
  // before that look: while the mark stays, nothing happened to the file and the document is
  // given without a look at the path; while the stamp stays, it is the one the shared cache
  // holds for it, given without taking the cache's lock, which every request's thread would
  // otherwise take in turn. Not owned: a document that nobody else holds any more is not kept
  // alive by a thread that read it once.
  struct Last {
    std::string real;
    std::unique_ptr<files::ChangeWatch> watch;  // this thread's own, once it serves a request
    std::optional<std::uint64_t> mark;
    std::optional<files::Stamp> stamp;
    std::weak_ptr<const Json> document;
  };
  thread_local Last last;
  if (last.real != real) last = {real, nullptr, {}, {}, {}};
  // The threads that serve requests read the file most; the others look at it.
  if (!last.watch && scope_kept.scopes > 0) last.watch = std::make_unique<files::ChangeWatch>(real);
  const std::optional<std::uint64_t> mark = last.watch ? last.watch->mark() : std::nullopt;
  if (mark && last.mark == mark) {
    if (std::shared_ptr<const Json> document = last.document.lock()) return document;
  }
  std::optional<files::Stamp> stamp = files::stamp_of(real);
  if (last.stamp == stamp) {
    if (std::shared_ptr<const Json> document = last.document.lock()) {
      last.mark = mark;
      return document;
    }
  }
  std::shared_ptr<const Json> document = kept().get(real, stamp, [&real] {
    std::optional<std::string> text;
    try {
      text = read_text();
    } catch (const SettingsError& e) {
      return in_place_of_unreadable(real, e);
    }
    auto good = std::make_shared<const Json>(with_defaults(text ? *text : std::string()));
    keep_good(real, good);
    return good;
  });
  last.mark = mark;
  last.stamp = std::move(stamp);
  last.document = document;
  return document;
}

}  // namespace

std::optional<std::string> read_settings_file() {
  return read_text();
}

void replace_settings_file(const std::string& text, std::optional<unsigned> mode) {
  // Through the links of root's to the file they lead to, which stays where the operator keeps it.
  replace_along(text, mode, nullptr);
}

files::Lock lock_settings_file() {
  return files::Lock::acquire(SETTINGS_LOCK_FILE, files::LockMode::exclusive, 0600);
}

bool settings_name_postgres() {
  try {
    std::optional<std::string> text = files::read_own_or_root_link(SETTINGS_FILE);
    if (!text) return false;
    Json document = pyjson::loads(*text);
    if (!document.is_object()) return false;
    auto it = document.find("db_engine");
    return it != document.end() && it->is_string() && it->get<std::string>() == "postgres";
  } catch (const std::exception&) {
    return false;
  }
}

Json settings_defaults() {
  return Json{
      {"api_keys", Json::array()},         {"mother_ovpn_name", "main server"},
      {"subscription_domain", ""},         {"subscription_protocol", "http"},
      {"tunnel_profiles", Json::array()},  {"show_mother_main_config", true},
      {"cheater_ban_duration_minutes", 0}, {"enable_dynamic_zip", false},
      {"cisco_default_port", 4443},        {"calendar_system", "gregorian"},
  };
}

Json load_settings() {
  return *settings_snapshot();
}

Json load_settings_checked() {
  return read_now();
}

std::shared_ptr<const Json> settings_snapshot() {
  std::string real = paths::real(SETTINGS_FILE);
  const std::uint64_t saved = saves.load(std::memory_order_acquire);
  ScopeKept& scope = scope_kept;
  const bool scoped = scope.scopes > 0;
  if (scoped && scope.document && scope.real == real && scope.saves == saved &&
      timeutil::monotonic() - scope.looked_at < kScopeLookEvery) {
    return scope.document;
  }
  std::shared_ptr<const Json> document = file_snapshot(real);
  if (scoped) scope = {scope.scopes, document, std::move(real), saved, timeutil::monotonic()};
  return document;
}

SettingsReadScope::SettingsReadScope() {
  ++scope_kept.scopes;
}

SettingsReadScope::~SettingsReadScope() {
  if (--scope_kept.scopes == 0) scope_kept = {};
}

void save_settings(Json& settings) {
  std::lock_guard guard(save_lock());
  files::Lock file_lock = lock_settings_file();
  save_locked(settings);
}

void update_settings(const std::function<bool(Json& settings)>& change) {
  std::lock_guard guard(save_lock());
  files::Lock file_lock = lock_settings_file();
  // Read under the lock, past any kept or scoped document: what another process wrote a moment
  // ago is part of what gets saved.
  Json settings = read_now();
  if (change(settings)) save_locked(settings);
}

}  // namespace tarvo::core

/*
 * Compares the names in the two credential files with the holders in the user table and removes
 * the lines that have no holder. reconcile_local_credentials reads the files first and the table
 * second, collects the difference per source, rewrites the files, then reads the table again to
 * put back names that became valid in between. Its arrays on_disk, zombies and removed share the
 * index of LOCAL_CREDENTIAL_SOURCES. flat_credential_username supplies the line rule for both
 * reading and removing, so a name found by one is matched the same way by the other.
 */
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// The info line names at most this many of the cleaned names.
constexpr size_t SHOWN_NAMES = 20;

// Covers the fields local_credential_holders looks at; a new condition there on another column
// needs that column here as well.
const std::vector<std::string> HOLDER_COLUMNS = {"username",       "enable_l2tp", "enable_cisco",
                                                 "disabled_until", "expiry_date", "l2tp_password",
                                                 "cisco_password"};

// Tab to carriage return, and 0x1c to the space: the ASCII characters Python counts as white
// space. Bytes from 0x80 up fail both ranges whether char is signed or not.
bool is_ascii_space(char c) {
  return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= ' ');
}

// Python's str.strip(): the ASCII white space at both ends without copying; a line that then
// begins or ends with a non-ASCII byte goes through the full Unicode rule.
std::string_view stripped(std::string_view line, std::string& storage) {
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                        static_cast<unsigned char>(line.back()) >= 0x80)) {
    storage = pytext::strip(line);
    return storage;
  }
  return line;
}

// A NameSet has no fixed order; sorting makes restores and log lines come out in the same order
// for the same names.
std::vector<std::string> sorted(const NameSet& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The style strings must fit LocalCredentialHolders::of, which hands out the Cisco holders for
// anything other than "l2tp".
const std::array<LocalCredentialSource, 2> LOCAL_CREDENTIAL_SOURCES = {{
    {"L2TP", "l2tp", L2TP_CHAP_SECRETS_PATH, &manage_l2tp_user_local_single},
    {"Cisco", "cisco", CISCO_OCPASSWD_PATH, &manage_cisco_user_local_single},
}};

std::optional<std::string> flat_credential_username(std::string_view line, std::string_view style) {
  std::string storage;
  std::string_view text = stripped(line, storage);
  if (text.empty() || text.front() == '#') return std::nullopt;
  if (style == "l2tp") {
    if (text.front() != '"') return std::nullopt;
    size_t close = text.find('"', 1);
    // For `"ali" l2tpd "x" *` the closing quote is at index 4 and the name is the 3 characters
    // from index 1. A quote at index 1 means an empty name, which counts as no entry.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::string(text.substr(0, colon));
}

NameSet read_flat_credential_usernames(std::string_view path, std::string_view style) {
  NameSet names;
  std::optional<std::string> text = files::read(path);
  if (!text) return names;
  for (std::string_view line : pytext::split_lines_keepends(*text))
    if (auto name = flat_credential_username(line, style)) names.insert(std::move(*name));
  return names;
}

NameSet remove_usernames_from_flat_credentials_file(std::string_view path, std::string_view style,
                                                    const NameSet& usernames) {
  NameSet removed;
  if (usernames.empty()) return removed;
  // files::rewrite holds the exclusive flock from before its read until after the fsync, and
  // writes nothing when the text comes back unchanged; a missing file is left missing.
  files::rewrite(path, [&](std::string_view text) {
    // The set must describe only the text this call was given, which may differ from what the
    // caller read earlier without the lock.
    removed.clear();
    std::vector<std::string> lines = read_lines(text);
    std::string out;
    out.reserve(text.size());
    for (const std::string& line : lines) {
      auto name = flat_credential_username(line, style);
      // Lines without a name, such as comments and blank ones, are kept. A user with several lines
      // loses all of them but is returned once.
      if (name && usernames.contains(*name)) {
        removed.insert(std::move(*name));
        continue;
      }
      out += line;
    }
    return removed.empty() ? std::string(text) : out;
  });
  return removed;
}

LocalCredentialHolders local_credential_holders(db::UnitOfWork& uow,
                                                const timeutil::DateTime& now) {
  LocalCredentialHolders holders;
  core::users().for_each_columns(uow, HOLDER_COLUMNS, "", {}, [&](const core::User& user) {
    // Counted before the checks, so the caller can tell an empty table from one in which nobody is
    // valid.
    ++holders.rows;
    // A set disabled_until excludes the row whatever its date; it is not compared with `now`.
    if (user.disabled_until) return;
    if (user.expiry_date && *user.expiry_date <= now) return;
    // A holder without a password is still entered: the name counts as wanted and its line in the
    // file is left alone.
    if (user.enable_l2tp) holders.l2tp.emplace(user.username, user.l2tp_password);
    if (user.enable_cisco) holders.cisco.emplace(user.username, user.cisco_password);
  });
  return holders;
}

void reconcile_local_credentials(db::Database& db, const std::function<void()>& after_removal) {
  try {
    // Zombies are drawn from this snapshot alone, so a name first written to a file after it
    // cannot be removed in this run.
    std::array<NameSet, 2> on_disk;
    bool any_name = false;
    for (size_t i = 0; i < LOCAL_CREDENTIAL_SOURCES.size(); ++i) {
      const LocalCredentialSource& source = LOCAL_CREDENTIAL_SOURCES[i];
      on_disk[i] = read_flat_credential_usernames(source.path, source.style);
      any_name = any_name || !on_disk[i].empty();
    }
    if (!any_name) return;

    std::array<NameSet, 2> zombies;
    {
      db::UnitOfWork uow(db);
      LocalCredentialHolders holders = local_credential_holders(uow, timeutil::now_local());
      // With no user rows every name in both files would look like a zombie; the run stops instead
      // of emptying them. Rows without a single valid holder do not stop it.
      if (holders.rows == 0) return;
      bool any_zombie = false;
      for (size_t i = 0; i < LOCAL_CREDENTIAL_SOURCES.size(); ++i) {
        const Holders& wanted = holders.of(LOCAL_CREDENTIAL_SOURCES[i].style);
        for (const std::string& name : on_disk[i])
          if (!wanted.contains(name)) zombies[i].insert(name);
        any_zombie = any_zombie || !zombies[i].empty();
      }
      if (!any_zombie) return;
    }

    std::array<NameSet, 2> removed;
    bool any_removed = false;
    for (size_t i = 0; i < LOCAL_CREDENTIAL_SOURCES.size(); ++i) {
      const LocalCredentialSource& source = LOCAL_CREDENTIAL_SOURCES[i];
      // A source without zombies passes an empty set, which returns before the file is opened.
      removed[i] =
          remove_usernames_from_flat_credentials_file(source.path, source.style, zombies[i]);
      any_removed = any_removed || !removed[i].empty();
    }
    if (!any_removed) return;
    if (after_removal) after_removal();

    // A unit of work of its own: its read sees every row committed since the first one.
    LocalCredentialHolders fresh;
    {
      db::UnitOfWork uow(db);
      fresh = local_credential_holders(uow, timeutil::now_local());
    }
    for (size_t i = 0; i < LOCAL_CREDENTIAL_SOURCES.size(); ++i) {
      const LocalCredentialSource& source = LOCAL_CREDENTIAL_SOURCES[i];
      const Holders& wanted = fresh.of(source.style);
      std::vector<std::string> cleaned;
      for (const std::string& name : sorted(removed[i])) {
        auto holder = wanted.find(name);
        // A name is final as cleaned if it has no holder now, or a holder whose password is NULL
        // or empty, since there is nothing to write a line from.
        if (holder == wanted.end() || !holder->second || holder->second->empty()) {
          cleaned.push_back(name);
          continue;
        }
        // The password is the one from the fresh read, so a change made during the run is taken
        // over rather than the dropped line's old secret.
        source.add(name, holder->second, "add");
        log::warning("Reconcile local {}: restored '{}' (became valid during cleanup)",
                     source.label, log::shown(name));
      }
      if (cleaned.empty()) continue;
      // The list is cut but the count is not: 25 cleaned names log the number 25 and the first 20
      // in sorted order.
      std::vector<std::string> shown(cleaned.begin(),
                                     cleaned.begin() + std::min(cleaned.size(), SHOWN_NAMES));
      log::info("🧹 Reconcile local {}: removed {} zombie credentials -> {}", source.label,
                cleaned.size(), pytext::repr_list(shown));
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Reconcile local credentials failed: ") + e.what(), e);
  }
}

}  // namespace tarvo::l2tp_cisco

/*
 * Carries files from an extracted backup to the live paths by joining one relative path both to
 * the extraction root and to "/". merge_restore_files() runs the settings step first, then the
 * single files, then the listed folders, and gathers the outcome in one summary. For a folder,
 * entry() resolves and checks its top, walk() descends it, and tree_file() chooses between
 * copying, merging and skipping. A source goes through backup_regular_file() before it is read or
 * copied, and one that it turns down leaves the live file as it was.
 */
#include "backup/restore/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/flat_credentials_merge.hpp"
#include "backup/restore/copy.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "core/settings.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

// A check that fails with an error also reads as absent, so the callers then treat the live file
// as missing.
bool live_exists(const std::string& live_path) {
  std::error_code ec;
  return fs::exists(paths::real(live_path), ec);  // follows links: a dangling one is absent
}

bool is_flat_credential_file(std::string_view name) {
  if (name.ends_with(PEERS_FILE_SUFFIX)) return true;
  return std::find(FLAT_CREDENTIAL_FILENAMES.begin(), FLAT_CREDENTIAL_FILENAMES.end(), name) !=
         FLAT_CREDENTIAL_FILENAMES.end();
}

class FileMerge {
 public:
  // The root is kept in canonical form because entry() compares resolved paths with it as text.
  FileMerge(const std::string& extract_dir, bool full_overwrite)
      : root_(canonical_extract_dir(extract_dir)), full_overwrite_(full_overwrite) {}

  RestoreFilesSummary summary;

  // A single file: copied when the live one is missing or everything is replaced.
  void single_file(const std::string& backup, const std::string& live_path) {
    std::optional<std::string> source = backup_regular_file(root_, backup);
    if (!source) return;
    if (live_exists(live_path) && !full_overwrite_) {
      ++summary.skipped;
      return;
    }
    copy_restored_file(*source, live_path);
    ++summary.copied;
  }

  // `rel` has no leading slash: "etc/x" is read from root_ + "/etc/x" and lands on "/etc/x". An
  // entry the backup lacks changes no counter.
  void entry(const std::string& rel) {
    std::string backup = root_ + "/" + rel;
    std::error_code ec;
    if (!fs::exists(backup, ec)) return;
    if (fs::is_regular_file(backup, ec)) {
      single_file(backup, "/" + rel);
      return;
    }
    fs::path top = fs::canonical(backup, ec);
    if (ec || !fs::is_directory(top, ec)) return;
    // The slash is part of the comparison: with root "/tmp/a", the folder "/tmp/ab" would match
    // the bare root but fails against "/tmp/a/".
    if (top.native().compare(0, root_.size() + 1, root_ + "/") != 0) {
      log::warning("Restore: {} was not restored: it is a link to {}, outside the backup",
                   log::shown(backup), log::shown(top.native()));
      return;
    }
    // The walk reads from the resolved folder while the live side keeps the listed name, so a top
    // folder that is a link inside the backup is restored under its own path.
    walk(top.native(), "/" + rel);
  }

 private:
  // Top down: the files of a folder, then its subfolders; links to folders are neither followed
  // nor made, and a folder that cannot be listed is passed over.
  void walk(const std::string& dir, const std::string& live_dir) {
    std::vector<std::string> names;
    std::error_code listing;
    for (fs::directory_iterator it(dir, listing), end; !listing && it != end;
         it.increment(listing)) {
      names.push_back(it->path().filename().native());
    }
    // A listing that breaks off part way drops the names already read, so such a folder is left
    // out whole, subfolders included.
    if (listing) return;
    // Directory order is unspecified; sorting makes runs over the same tree work in the same
    // order, which also fixes what was written before a failure.
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      struct stat st {};
      // lstat describes the link itself, so a link to a folder cannot pass for a folder and be
      // descended into.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(name);
        continue;
      }
      std::error_code ec;
      // Links to files and dangling links go on to tree_file(), where backup_regular_file()
      // decides on them.
      if (S_ISLNK(st.st_mode) && fs::is_directory(path, ec)) continue;
      tree_file(path, live_dir + "/" + name, name);
    }
    for (const std::string& name : subdirs) walk(dir + "/" + name, live_dir + "/" + name);
  }

  void tree_file(const std::string& backup, const std::string& live_path, std::string_view name) {
    // Beside live users, the wg1 peers come with the database step, as the rows it restores
    // hold them.
    if (!full_overwrite_ && live_path == wireguard::WG1_PEERS_DB) {
      ++summary.skipped;
      return;
    }
    bool exists = live_exists(live_path);
    if (exists && !full_overwrite_) {
      if (!is_flat_credential_file(name)) {
        ++summary.skipped;
        return;
      }
      std::optional<std::string> source = backup_regular_file(root_, backup);
      bool merged = source && merge_flat_credentials_file(live_path, *source);
      // A source that was turned down and a merge that returned false both count as skipped.
      ++(merged ? summary.merged : summary.skipped);
      return;
    }
    std::optional<std::string> source = backup_regular_file(root_, backup);
    if (!source) return;
    copy_restored_file(*source, live_path);
    ++summary.copied;
  }

  std::string root_;
  bool full_overwrite_;
};

}  // namespace

pyjson::Json RestoreFilesSummary::to_json() const {
  return {{"copied", copied}, {"skipped", skipped}, {"merged", merged}};
}

// The early returns come before the lock and the write, so a false result leaves the live document
// untouched.
bool merge_settings_json_for_restore(const std::string& extract_dir,
                                     const LiveDatabaseSettings& live, bool full_overwrite) {
  std::string backup = extract_dir + "/root/settings.json";
  std::error_code ec;
  if (!fs::exists(backup, ec)) return false;
  if (!full_overwrite && live_exists(core::SETTINGS_FILE)) return false;

  pyjson::Json document;
  try {
    std::optional<std::string> source =
        backup_regular_file(canonical_extract_dir(extract_dir), backup);
    if (!source) throw std::runtime_error("it is not a regular file inside the backup");
    std::optional<std::string> text = files::read_real(*source);
    if (!text) throw std::system_error(ENOENT, std::generic_category(), *source);
    document = pyjson::loads(*text, {.keep_number_text = true});
    if (!document.is_object()) throw std::runtime_error("the document is not a JSON object");
  } catch (const std::exception& e) {
    log::error("Failed to parse backup settings.json: {}", e.what());
    return false;
  }
  // One writer of the file at a time; the database members are this machine's as the file names
  // them now (a move to PostgreSQL may have switched them since the restore read them).
  files::Lock writing = core::lock_settings_file();
  // Stays an empty object when the live file is missing or does not parse; the values in `live`
  // are then used as given.
  pyjson::Json now = pyjson::Json::object();
  try {
    if (std::optional<std::string> text = core::read_settings_file()) now = pyjson::loads(*text);
  } catch (const std::exception&) {
  }
  const std::pair<const char*, const std::optional<std::string>*> kept[] = {
      {"db_user", &live.user},
      {"db_pass", &live.pass},
      {"db_engine", &live.engine},
      {"db_name", &live.name}};
  for (const auto& [key, value] : kept) {
    // A value that was not given leaves the backup's own member in the document.
    if (!*value) continue;
    document[key] = **value;
    if (now.is_object()) {
      // The file's present string wins over the earlier reading: with "sqlite" in live.engine and
      // "postgresql" in the file now, db_engine is written as "postgresql".
      if (auto it = now.find(key); it != now.end() && it->is_string()) document[key] = *it;
    }
  }
  // Written whole through a synced temporary file: a crash leaves the old or the new document.
  core::replace_settings_file(pyjson::dumps(document, {.indent = 4, .ensure_ascii = false}));
  return true;
}

RestoreFilesSummary merge_restore_files(const std::string& extract_dir, bool full_overwrite,
                                        const LiveDatabaseSettings& live) {
  FileMerge merge(extract_dir, full_overwrite);
  bool wrote = merge_settings_json_for_restore(extract_dir, live, full_overwrite);
  // A false result counts as skipped whatever its cause, even when the backup has no settings
  // document.
  ++(wrote ? merge.summary.merged : merge.summary.skipped);
  for (std::string_view rel : RESTORE_SINGLE_FILES) {
    // Copying this one as a plain file would, on a full overwrite, replace the document just
    // written and bring back the backup's database settings.
    if (rel == "root/settings.json") continue;
    merge.single_file(extract_dir + "/" + std::string(rel), "/" + std::string(rel));
  }
  for (std::string_view rel : RESTORE_DIR_PATHS) merge.entry(std::string(rel));
  return merge.summary;
}

}  // namespace tarvo::backup

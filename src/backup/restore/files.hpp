#pragma once
// The file level of a restore: the backup's settings document, secret key files, client
// profiles, daemon configuration trees, saved firewall rules, certificates and service
// configurations carried from the extraction folder into the live file system. On a fresh target
// every file of the backup replaces the live one; on a server that has users only what is missing
// is copied in, and the flat credential files are merged entry by entry, but for the wg1 peer
// store, which takes the restored users' peers from the database step (merge/users.hpp). Nothing
// live is deleted.
#include <optional>
#include <string>

#include "backup/constants.hpp"
#include "base/pyjson.hpp"

namespace tarvo::backup {

// What the merge did: files written whole, files left as they were, files merged.
struct RestoreFilesSummary {
  int copied = 0;
  int skipped = 0;
  int merged = 0;
  // {"copied": n, "skipped": n, "merged": n}
  pyjson::Json to_json() const;
};

// This machine's own database settings, read from the live settings document before the
// restore; nothing where the document lacks the member.
struct LiveDatabaseSettings {
  std::optional<std::string> user, pass, engine, name;
};

// The settings step. Writes the backup's settings document over the live one when
// `full_overwrite` is true or the live document is missing, with the live database settings that
// are given put in place of the backup's (other members are the backup's). The file is replaced
// atomically, mode 0600, indented by 4 spaces with non-ASCII text as it is. False, writing
// nothing, when the backup has no settings document, the live one stays, or the backup's cannot be
// read or is not a JSON object ("Failed to parse backup settings.json: ..." in the log). Write
// failures throw.
bool merge_settings_json_for_restore(const std::string& extract_dir,
                                     const LiveDatabaseSettings& live, bool full_overwrite);

// Carries the files of an extracted backup (a real path) into the live system, the settings
// step first. A symbolic link of the backup is copied as the file it points to only when that
// file lies inside the extraction folder; links to folders are not followed. The first failure
// of a copy or a folder creation throws, leaving what was written before it in place.
RestoreFilesSummary merge_restore_files(const std::string& extract_dir, bool full_overwrite = false,
                                        const LiveDatabaseSettings& live = {});

}  // namespace tarvo::backup

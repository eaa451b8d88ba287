#pragma once
// Extraction of an uploaded backup archive into the restore's private folder. Only members that
// stay inside the folder are accepted: a name that is absolute or climbs out with "..", a hard
// link to such a name and a symbolic link whose target leaves the folder refuse the archive.
// Owners are not restored and set-id and sticky bits are dropped.
#include <string>

namespace tarvo::backup {

inline constexpr double RESTORE_EXTRACT_TIMEOUT = 1800;

// Extracts `archive` (a real path) into `extract_dir` (a real path, made with its parents when
// missing). Throws std::runtime_error "Tar Extraction Failed: <reason>" when tar fails or the
// archive holds a member that would leave the folder; the folder may then hold part of the
// archive, nothing outside it has changed.
void extract_backup_archive(const std::string& archive, const std::string& extract_dir);

}  // namespace tarvo::backup

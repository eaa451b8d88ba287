#pragma once
// Extraction of an uploaded backup archive into the restore's private folder. Only members that
// stay inside the folder are accepted: a name that is absolute or climbs out with "..", a hard
// link to such a name and a symbolic link whose target leaves the folder (by its text, or once
// the links it passes through are resolved) refuse the archive. Owners are not restored and
// set-id and sticky bits are dropped.
//
// The listing's member sizes bound what the extraction may write: an archive whose content
// would not fit the folder's file system, or that unpacks to more than any backup does from its
// size, is refused before anything is written, and tar is stopped when a file grows past the
// largest listed member (the tree is measured after it, against the listed total).
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/proc.hpp"

namespace tarvo::backup {

inline constexpr double RESTORE_EXTRACT_TIMEOUT = 1800;
inline constexpr std::uint64_t MIB = 1048576;

// How much an archive may unpack to.
struct ExtractLimits {
  // The free bytes of the file system that holds a folder (a real path); statvfs when empty.
  std::function<std::uint64_t(const std::string&)> free_bytes{};
  // What the extraction must leave free of the folder's file system.
  std::uint64_t free_margin = 100 * MIB;
  // The content may reach this many times the archive's own size (gzip of a panel's files and
  // database dump stays far below it)...
  double max_ratio = 200;
  // ...or this much, whichever is more: a small backup of a nearly empty database file can
  // compress better than any ratio.
  std::uint64_t ratio_floor = 256 * MIB;
};

// The refusal of an archive; what() is "Tar Extraction Failed: <reason>".
class ArchiveRefused : public std::runtime_error {
 public:
  explicit ArchiveRefused(const std::string& reason);
  // tar's error output, or the check that refused the archive.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The refusal of an archive whose content the folder's file system has no room for: `needed` is
// the free space its extraction takes.
class ArchiveNoRoom : public ArchiveRefused {
 public:
  ArchiveNoRoom(const std::string& reason, std::uint64_t needed)
      : ArchiveRefused(reason), needed_(needed) {}
  std::uint64_t needed() const { return needed_; }

 private:
  std::uint64_t needed_;
};

// What an archive's listing says it holds.
struct ArchiveListing {
  std::uint64_t total_bytes = 0;    // the members' sizes, summed
  std::uint64_t largest_bytes = 0;  // the largest member's size
  // The reading stopped once the sizes passed what the archive may unpack to: total_bytes is
  // what was listed by then.
  bool cut_short = false;
};

// An archive as tar reads it before anything is extracted.
struct ArchiveReading {
  std::string names;       // the output of `tar -P -tzf`, checked: one member name a line
  ArchiveListing listing;  // what `tar -P --numeric-owner -tvzf` lists
};

// The readers of an archive's listings. Each throws as extract_backup_archive() does for a
// member that would leave the folder.
// The output of `tar -P -tzf`: one member name a line.
void check_tar_member_names(const std::string& names);
// The output of `tar -P --numeric-owner -tvzf`: the sizes it lists and the hard links' targets.
ArchiveListing read_tar_listing(const std::string& verbose);

// Reads `archive` (a real path) through to its end with both listings (side by side, so it
// takes about as long as one): an archive that is not a gzip-compressed tar, or that is cut
// short anywhere, is refused in plain words (tar's own output is logged), and one holding a
// member that would leave the folder with the check's. Once the sizes listed pass `bound` both
// runs stop, and the listing comes back cut short (names empty, no other check made). Throws
// ArchiveRefused.
ArchiveReading read_backup_archive(const std::string& archive, std::uint64_t bound = UINT64_MAX);

// Whether tar's error output tells of a write that found its file system full: the system's
// words for it, or the short write tar reports when a write stopped part way ("Wrote only 3584 of
// 10240 bytes": the error that stopped it is not said). A write past a file-size limit is none of
// these: it ends tar by SIGXFSZ.
bool tar_said_disk_full(const std::string& err);

// The reason of a tar run that could not read an archive, in plain words.
std::string tar_failure_reason(const proc::Result& result);

// The reading of extract_backup_archive() alone: the listings, stopped at what the limits let
// the archive unpack to in `extract_dir` (made when missing), and refused past them, before
// anything is written. Throws ArchiveRefused.
ArchiveReading read_backup_archive_within(const std::string& archive,
                                          const std::string& extract_dir,
                                          const ExtractLimits& limits = {});

// Extracts `archive` (a real path) into `extract_dir` (a real path, made with its parents when
// missing); the reading it was extracted by. Throws std::runtime_error "Tar Extraction Failed:
// <reason>" when tar fails, the archive holds a member that would leave the folder, or its
// content passes the limits (an ArchiveRefused); the folder may then hold part of the archive,
// nothing outside it has changed. A folder whose file system has no room for the content, found
// before tar runs or by tar's writes, is an ArchiveNoRoom that needs the content and the margin.
ArchiveReading extract_backup_archive(const std::string& archive, const std::string& extract_dir,
                                      const ExtractLimits& limits = {});

// The tar run of extract_backup_archive() alone, bounded by `listed` (what the checked listing
// said): a file past the largest listed size stops tar, a tree past the listed total is refused.
// Throws as extract_backup_archive() does.
void extract_within_listing(const std::string& archive, const std::string& extract_dir,
                            const ArchiveListing& listed);

// The free space that content of `content_bytes` takes in `extract_dir` (a real path that exists)
// with the margin the limits leave, when the folder's file system has less free now; nothing when
// it has room, or when its free space cannot be read (the extraction then says why).
std::optional<std::uint64_t> missing_room(const std::string& extract_dir,
                                          std::uint64_t content_bytes,
                                          const ExtractLimits& limits = {});

}  // namespace tarvo::backup

#pragma once
// The merge page of split backups: the uploaded parts <name>.part<N> joined in part order into
// one archive in a private folder, tested as a gzip-compressed tar, and offered once through
// a download token; merged downloads older than 300 s go at the next merge. Every file given must
// be a part (a merge that names another is refused, naming it), of one archive (one base name),
// each number given once; the merged downloads waiting at once stay within MERGED_DOWNLOADS_ROOM.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pyjson.hpp"
#include "http/request.hpp"

namespace tarvo::backup {

inline constexpr double MERGED_DOWNLOAD_HORIZON = 300;
inline constexpr const char* MERGE_UPLOAD_FIELD = "files";
// The largest upload of a route that takes a backup archive (the restore check, the merge of
// split parts): the panel's upload limit, 500 MiB.
inline constexpr std::uint64_t BACKUP_UPLOAD_LIMIT = 524288000;
inline constexpr const char* BACKUP_TOO_LARGE =
    "The upload is larger than the panel's limit of 500 MiB.";
// The merged downloads waiting at once hold at most what one upload may: a merge past it is
// answered 507, as an upload the disk cannot take is.
inline constexpr std::uint64_t MERGED_DOWNLOADS_ROOM = BACKUP_UPLOAD_LIMIT;
// Replaces that room (tests); 0 restores MERGED_DOWNLOADS_ROOM.
void set_merged_downloads_room(std::uint64_t bytes);

// An uploaded file name as a part of a split archive, both read at its last ".part" (in any case:
// ".PART2" is part 2): the archive's name before it, and the number after it (1 when nothing
// follows; nothing when what follows is no decimal integer).
struct PartName {
  std::string base;
  std::optional<std::int64_t> number;
};
// Nothing when the name holds no ".part".
std::optional<PartName> part_name(std::string_view filename);

// The download name of a merge: part 1's archive name (see part_name), ".tar.gz" added when it
// does not end so, reduced to a safe file name.
std::string merged_download_name(std::string_view part1_name);

// Tests that a file (a real path) opens as a gzip-compressed tar: the gzip header and the
// first tar header. The reader's error text when it does not; "" when it does.
std::string tar_gz_open_error(const std::string& path);

// The POST of the merge page: the status and reply. `root_url` is the panel's root address as
// the request reached it ("http://host:port"), for the download link.
std::pair<int, pyjson::Json> merge_backup_parts(const http::Request& request,
                                                const std::string& root_url);
// The same over the uploaded files of a request.
std::pair<int, pyjson::Json> merge_uploaded_parts(const http::Files& files,
                                                  const std::string& root_url);

}  // namespace tarvo::backup

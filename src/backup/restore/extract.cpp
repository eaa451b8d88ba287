#include "backup/restore/extract.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& reason) {
  throw ArchiveRefused(reason);
}

// "12.3 KB", "4.0 MB" or "2.0 GB" (of 1024).
std::string size_text(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes < MIB) return fmt::format("{:.1f} KB", value / 1024);
  if (bytes < 1024 * MIB) return fmt::format("{:.1f} MB", value / static_cast<double>(MIB));
  return fmt::format("{:.1f} GB", value / static_cast<double>(1024 * MIB));
}

// A member name (or hard-link target) that tar would place outside the folder.
bool leaves_folder(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  std::stringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "..") return true;
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

proc::Options tar_options() {
  proc::Options options;
  options.timeout = RESTORE_EXTRACT_TIMEOUT;
  return options;
}

// Refuses the archive of a failed tar run in plain words; tar's own output goes to the log.
void refuse_failed(const proc::Result& result) {
  if (result.ok()) return;
  const std::string said = result.err.empty() ? result.error : result.err;
  log::warning("Restore: tar could not read an archive ({}): {}",
               result.timed_out ? "time-out" : "exit status " + std::to_string(result.exit_code),
               pytext::head(pytext::strip(said), 400));
  refuse(tar_failure_reason(result));
}

// Runs a tar command; a failure refuses the archive with tar's error output.
proc::Result tar(const std::vector<std::string>& argv,
                 const std::function<void(const proc::Result&)>& before_refusal = {}) {
  proc::Result result = proc::run(argv, tar_options());
  if (!result.ok() && before_refusal) before_refusal(result);
  refuse_failed(result);
  return result;
}

// The listings run below the panel's own priority: several uploads read at once (each listing
// decompresses the whole archive) leave the processors to the panel first.
const char* const kListingNice = "10";

const char* const kWritesTooMuch = "the archive writes more than its listing holds";

// The size column of a verbose listing line with numeric owners ("-rw-r--r-- 0/0 12 ..."); a
// device's "major,minor" counts nothing, a size past 64 bits counts as the most there is.
std::uint64_t listed_size(const std::string& line) {
  std::stringstream in(line);
  std::string mode, owner, size;
  in >> mode >> owner >> size;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  return error == std::errc() && end == size.data() + size.size() ? value : 0;
}

std::optional<std::uint64_t> statvfs_free(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t statvfs_free_bytes(const std::string& folder) {
  const std::optional<std::uint64_t> free = statvfs_free(folder);
  if (!free) refuse("cannot read the free space of " + folder + ": " + std::strerror(errno));
  return *free;
}

// Whether content of `bytes` fits `free` bytes with the margin left free.
bool fits(std::uint64_t bytes, std::uint64_t free, std::uint64_t margin) {
  return bytes <= free && free - bytes >= margin;
}

// What an archive may unpack to: within the ratio of any backup of its size, and leaving the
// margin of the folder's file system free.
struct Room {
  std::uint64_t archive_bytes = 0;
  std::uint64_t free = 0;
  double ratio_limit = 0;

  Room(const std::string& archive, const std::string& extract_dir, const ExtractLimits& limits) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(archive, ec);
    archive_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    ratio_limit = static_cast<double>(archive_bytes) * limits.max_ratio;
    free = limits.free_bytes ? limits.free_bytes(extract_dir) : statvfs_free_bytes(extract_dir);
  }
  // The most the listing may hold before check() refuses it.
  std::uint64_t bound(const ExtractLimits& limits) const {
    const double ratio = std::max(ratio_limit, static_cast<double>(limits.ratio_floor));
    const std::uint64_t by_ratio = ratio >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ratio);
    const std::uint64_t by_space = free > limits.free_margin ? free - limits.free_margin : 0;
    return std::min(by_ratio, by_space);
  }
  // Refuses, before anything is written, content that would fill the folder's file system or
  // that no backup of the archive's size holds. A listing cut short holds at least its total.
  void check(const ArchiveListing& listing, const ExtractLimits& limits) const {
    const std::string unpacks = std::string("the archive unpacks to ") +
                                (listing.cut_short ? "at least " : "") +
                                size_text(listing.total_bytes);
    if (static_cast<double>(listing.total_bytes) > ratio_limit &&
        listing.total_bytes > limits.ratio_floor) {
      refuse(unpacks + " from " + size_text(archive_bytes) + ", more than a backup holds");
    }
    if (!fits(listing.total_bytes, free, limits.free_margin)) {
      throw ArchiveNoRoom(unpacks + ", but only " + size_text(free) + " are free for it (" +
                              size_text(limits.free_margin) + " must stay free)",
                          listing.total_bytes + limits.free_margin);
    }
  }
};

// The sizes of the regular files below a folder, each file once however many names it has.
std::uint64_t written_bytes(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// Whether a link's target (a real path) lies inside `base` (a canonical folder) once the links
// on its way are resolved; a loop counts as outside.
bool resolves_inside(const fs::path& target, const fs::path& base) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return false;
  fs::path rel = resolved.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// Symbolic links must stay inside the folder, judged on their text and on where they lead once
// every link is in place; every other entry loses its set-id and sticky bits.
void check_tree(const fs::path& root) {
  const fs::path base = root.lexically_normal();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& entry = it->path();
    if (it->is_symlink()) {
      fs::path target = fs::read_symlink(entry);
      fs::path resolved = (entry.parent_path() / target).lexically_normal();
      fs::path rel = resolved.lexically_relative(base);
      if (target.is_absolute() || rel.empty() || *rel.begin() == ".." ||
          !resolves_inside(entry.parent_path() / target, base)) {
        refuse("symbolic link leaves the extraction folder: " +
               entry.lexically_relative(base).string() + " -> " + target.string());
      }
      continue;
    }
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && (st.st_mode & 07000) != 0) {
      ::chmod(entry.c_str(), st.st_mode & 0777);
    }
  }
}

fs::path canonical_or_given(const std::string& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? fs::path(folder) : canonical;
}

}  // namespace

bool tar_said_disk_full(const std::string& err) {
  return err.find("No space left on device") != std::string::npos ||
         err.find("Disk quota exceeded") != std::string::npos ||
         err.find(": Wrote only ") != std::string::npos;
}

std::string tar_failure_reason(const proc::Result& result) {
  if (!result.started) return "tar cannot be run here";
  if (result.timed_out) {
    return fmt::format("reading it took longer than {:g} minutes", RESTORE_EXTRACT_TIMEOUT / 60);
  }
  const std::string& err = result.err;
  auto said = [&err](const char* text) { return err.find(text) != std::string::npos; };
  if (said("unexpected end of file") || said("Unexpected EOF")) return "the archive is cut short";
  if (said("does not look like a tar archive"))
    return "its compressed content is not a tar archive";
  if (said("trailing garbage")) return "other data follows the compressed archive";
  if (said("invalid compressed data") || said("crc error") || said("length error") ||
      said("not in gzip format")) {
    return "its compressed data is damaged";
  }
  if (said("Skipping to next header") || said("checksum") || said("Damaged") ||
      said("Unexpected")) {
    return "the headers of its members are damaged";
  }
  return "tar cannot read it (exit status " + std::to_string(result.exit_code) + ")";
}

ArchiveRefused::ArchiveRefused(const std::string& reason)
    : std::runtime_error("Tar Extraction Failed: " + reason), reason_(reason) {}

void check_tar_member_names(const std::string& names) {
  for (const std::string& name : lines_of(names)) {
    if (leaves_folder(name)) refuse("unsafe member name: " + name);
  }
}

ArchiveListing read_tar_listing(const std::string& verbose) {
  static const std::string kLinkTo = " link to ";
  ArchiveListing listing;
  for (const std::string& line : lines_of(verbose)) {
    std::uint64_t size = listed_size(line);
    listing.total_bytes =
        size > UINT64_MAX - listing.total_bytes ? UINT64_MAX : listing.total_bytes + size;
    listing.largest_bytes = std::max(listing.largest_bytes, size);
    if (line.front() != 'h') continue;
    size_t at = line.rfind(kLinkTo);
    if (at == std::string::npos) refuse("unreadable hard link entry: " + line);
    std::string target = line.substr(at + kLinkTo.size());
    if (leaves_folder(target)) refuse("hard link leaves the extraction folder: " + target);
  }
  return listing;
}

// The member names and the hard links' targets as the archive holds them (-P: unstripped), and
// the sizes it lists. Both runs read the archive side by side, each on a processor of its own
// (below the panel's priority), and both stop as soon as the sizes listed so far pass `bound`.
ArchiveReading read_backup_archive(const std::string& archive, std::uint64_t bound) {
  std::atomic<bool> past_bound{false};
  std::uint64_t listed = 0;  // the verbose run's reader alone counts
  std::string partial;
  proc::Options names = tar_options();
  names.keep_going = [&past_bound](std::string_view) { return !past_bound.load(); };
  proc::Options verbose = tar_options();
  verbose.keep_going = [&](std::string_view piece) {
    partial.append(piece);
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      const std::uint64_t size = listed_size(partial.substr(0, end));
      listed = size > UINT64_MAX - listed ? UINT64_MAX : listed + size;
      partial.erase(0, end + 1);
    }
    if (listed > bound) past_bound = true;
    return !past_bound.load();
  };
  std::vector<std::function<proc::Result()>> runs;
  runs.emplace_back([&] {
    return proc::run({"nice", "-n", kListingNice, "tar", "-P", "-tzf", archive}, names);
  });
  runs.emplace_back([&] {
    return proc::run({"nice", "-n", kListingNice, "tar", "-P", "--numeric-owner", "-tvzf", archive},
                     verbose);
  });
  const std::size_t both = runs.size();
  std::vector<exec::TaskResult<proc::Result>> done =
      exec::run_bounded_values(both, std::move(runs));
  for (const exec::TaskResult<proc::Result>& run : done) {
    if (!run.value) refuse(run.error);
  }
  ArchiveReading reading;
  if (past_bound) {
    // What was read says enough: the content is past what the archive may unpack to.
    reading.listing = {.total_bytes = listed, .largest_bytes = 0, .cut_short = true};
    return reading;
  }
  for (const exec::TaskResult<proc::Result>& run : done) refuse_failed(*run.value);
  reading.names = std::move(done[0].value->out);
  check_tar_member_names(reading.names);
  reading.listing = read_tar_listing(done[1].value->out);
  return reading;
}

void extract_within_listing(const std::string& archive, const std::string& extract_dir,
                            const ArchiveListing& listed) {
  fs::create_directories(extract_dir);
  // The file-size limit stops tar (SIGXFSZ) at the first write past the largest listed member.
  tar({"prlimit", "--fsize=" + std::to_string(listed.largest_bytes), "tar", "--no-same-owner",
       "-pxzf", archive, "-C", extract_dir},
      [&listed](const proc::Result& result) {
        if (result.exit_code == -SIGXFSZ) refuse(kWritesTooMuch);
        const std::string& err = result.err;
        if (tar_said_disk_full(err)) {
          log::warning("Restore: the disk filled up while an archive was extracted: {}",
                       pytext::head(pytext::strip(err), 400));
          throw ArchiveNoRoom("the disk filled up while it was unpacked", listed.total_bytes);
        }
      });
  if (written_bytes(canonical_or_given(extract_dir)) > listed.total_bytes) refuse(kWritesTooMuch);
}

ArchiveReading read_backup_archive_within(const std::string& archive,
                                          const std::string& extract_dir,
                                          const ExtractLimits& limits) {
  fs::create_directories(extract_dir);
  const Room room(archive, extract_dir, limits);
  ArchiveReading reading = read_backup_archive(archive, room.bound(limits));
  room.check(reading.listing, limits);
  return reading;
}

ArchiveReading extract_backup_archive(const std::string& archive, const std::string& extract_dir,
                                      const ExtractLimits& limits) {
  ArchiveReading reading = read_backup_archive_within(archive, extract_dir, limits);
  try {
    extract_within_listing(archive, extract_dir, reading.listing);
  } catch (const ArchiveNoRoom& e) {
    // As much again as the room test asked for: the content and the margin it leaves.
    throw ArchiveNoRoom(e.reason(), e.needed() + limits.free_margin);
  }
  check_tree(canonical_or_given(extract_dir));
  return reading;
}

std::optional<std::uint64_t> missing_room(const std::string& extract_dir,
                                          std::uint64_t content_bytes,
                                          const ExtractLimits& limits) {
  const std::optional<std::uint64_t> free =
      limits.free_bytes ? limits.free_bytes(extract_dir) : statvfs_free(extract_dir);
  if (!free || fits(content_bytes, *free, limits.free_margin)) return std::nullopt;
  return content_bytes + limits.free_margin;
}

}  // namespace tarvo::backup

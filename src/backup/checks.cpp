/*
 * Guards both ends of an archive run: before tar it compares the free space with a size estimate
 * made by walking the backup paths, and afterwards it has tar read the finished archive through.
 * Both checks report failure by throwing. Names that cannot be read while estimating are skipped,
 * so the estimate is a rough figure and not a promise that the archive will fit.
 */
#include "backup/checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/errors.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"

namespace tarvo::backup {
namespace {

// Guards the override below, which may be replaced while another thread measures.
std::mutex free_bytes_mutex;
std::function<std::uint64_t()> free_bytes_override;

// The sizes below an open folder: every name that is not a folder adds the size of what it
// points to; folders are walked, links to folders are not.
std::uint64_t walk(int dir_fd) {
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // by hand. Each folder stays open while its subfolders are walked, so the depth of the tree sets
  // how many descriptors are in use.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report entry types, so the type is read from the entry itself,
    // without following a link.
    if (type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(::dirfd(dir), name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was read,
      // which keeps the walk inside the tree.
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) total += walk(child);
      continue;
    }
    struct stat target {};
    if (::fstatat(::dirfd(dir), name, &target, 0) != 0) continue;
    if (S_ISDIR(target.st_mode)) continue;  // a link to a folder is not descended into
    // A file with two names in the tree is counted twice.
    total += static_cast<std::uint64_t>(target.st_size);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

std::uint64_t estimate_paths_size_bytes(const std::vector<std::string>& entries) {
  std::uint64_t total = 0;
  for (const std::string& entry : entries) {
    std::string full = paths::real("/" + entry);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // Unlike in walk(), a link is followed here, since a backup path may itself be a link to a
      // folder.
      int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) total += walk(fd);
    }
  }
  return std::max<std::uint64_t>(total, 1);
}

std::uint64_t free_root_bytes() {
  {
    std::lock_guard lock(free_bytes_mutex);
    // The override runs with the mutex held, so it must not call free_root_bytes() or
    // set_free_bytes_function(), which would lock it again.
    if (free_bytes_override) return free_bytes_override();
  }
  std::string root = paths::real("/");
  struct statvfs fs {};
  if (::statvfs(root.empty() ? "/" : root.c_str(), &fs) != 0) {
    throw BackupError(std::string("Cannot read the free disk space: ") + std::strerror(errno));
  }
  // Both factors are widened before multiplying: 2,000,000 blocks of 4096 bytes make
  // 8,192,000,000, more than 32 bits hold.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

void set_free_bytes_function(std::function<std::uint64_t()> measure) {
  std::lock_guard lock(free_bytes_mutex);
  free_bytes_override = std::move(measure);
}

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(GIB));
}

// With an estimate of 3 GB and 5 GB free, 6 GB are required and the run is refused; exactly 6 GB
// free passes. Nothing is reserved, so the space can still shrink afterwards.
void check_disk_space_for_backup() {
  std::uint64_t estimated = estimate_paths_size_bytes(existing_backup_paths());
  std::uint64_t free = free_root_bytes();
  std::uint64_t required = 2 * estimated;
  if (free < required) {
    throw BackupError("Not enough disk space for a backup: " + gigabytes(free) + " GB free, ~" +
                      gigabytes(required) + " GB estimated to be needed.");
  }
}

// Listing makes tar decompress the whole file, so a cut or damaged gzip stream shows up as a
// failure. It does not compare the members with the files on disk.
void verify_backup_archive(const std::string& path) {
  proc::Options options;
  options.timeout = VERIFY_TIMEOUT;
  std::vector<std::string> argv = {"tar", "-tzf", path};
  proc::Result result = proc::run(argv, options);
  if (!result.started) throw BackupError(result.error);
  if (result.timed_out) {
    throw CommandFailed("Command 'tar -tzf " + path + "' timed out after 120 seconds",
                        result.exit_code, "tar -tzf " + path, "", result.err);
  }
  // Status 1 counts as a failure here, unlike when the archive is created.
  if (result.exit_code == 0) return;
  std::string err = pytext::strip(pytext::decode_ignore(result.err));
  throw BackupError("Backup archive failed integrity check: " + pytext::head(err, 300));
}

}  // namespace tarvo::backup

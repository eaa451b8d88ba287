#include "base/own_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace tarvo::files {
namespace {

// A refusal whose text is only what it says, without the error code's own words after it.
class Refusal : public std::system_error {
 public:
  Refusal(int err, std::string text)
      : std::system_error(err, std::generic_category(), text), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void refuse(int err, std::string_view path, std::string_view what) {
  throw Refusal(err, std::string(path) + " " + std::string(what));
}

[[noreturn]] void fail(int err, std::string_view what, std::string_view path) {
  throw std::system_error(err, std::generic_category(),
                          std::string(what) + " " + std::string(path));
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 30) && bytes % (std::size_t{1} << 30) == 0)
    return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Refuses what is not a regular file of at most `limit` bytes, by its mode and size.
void check_kind(const struct stat& st, std::string_view path, std::size_t limit) {
  const mode_t type = st.st_mode & S_IFMT;
  if (type == S_IFLNK) refuse(ELOOP, path, "is a symbolic link, which is not followed");
  if (type == S_IFDIR) refuse(EISDIR, path, "is a folder, not a file");
  if (type == S_IFIFO) refuse(EINVAL, path, "is a FIFO, not a regular file");
  if (type == S_IFSOCK) refuse(EINVAL, path, "is a socket, not a regular file");
  if (type == S_IFCHR || type == S_IFBLK) refuse(EINVAL, path, "is a device, not a regular file");
  if (type != S_IFREG) refuse(EINVAL, path, "is not a regular file");
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit)
    refuse(EFBIG, path, "is larger than the " + size_text(limit) + " it may hold");
}

// The regular file at the path opened for reading, or -1 when nothing stands there. Whatever
// else stands there is refused before it is opened, and again by what the open found, should it
// have been swapped in between: no link is followed and nothing is waited on.
int open_own(const std::string& real, std::string_view path, std::size_t limit) {
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno == ENOENT) return -1;
    fail(errno, "cannot look at", path);
  }
  check_kind(st, path, limit);
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) refuse(ELOOP, path, "is a symbolic link, which is not followed");
    fail(errno, "cannot open", path);
  }
  try {
    if (::fstat(fd, &st) != 0) fail(errno, "cannot look at", path);
    check_kind(st, path, limit);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// At most `limit` bytes of the open file; more than that is refused as a larger file.
std::string read_bounded(int fd, std::string_view path, std::size_t limit) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", path);
    if (n == 0) return content;
    if (static_cast<std::size_t>(n) > limit - content.size())
      refuse(EFBIG, path, "is larger than the " + size_text(limit) + " it may hold");
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether a folder or file that root owns can be written only by root: no write bit for the
// group or others, or (for a folder) the sticky bit that keeps others from moving root's entries.
bool only_root_writes(const struct stat& st, bool folder) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return folder && (st.st_mode & S_ISVTX) != 0;
}

// The resolved real path of the link at `real` when it leads, through folders only root can
// write, to a regular file only root can write; refuses any other link.
std::string root_link_target(const std::string& real, std::string_view path) {
  char resolved[PATH_MAX];
  if (::realpath(real.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) refuse(ENOENT, path, "is a symbolic link to nothing");
    fail(errno, "cannot follow the link", path);
  }
  const std::string target = resolved;
  // Every folder on the way, from the top: a folder someone else can write could take the file
  // away and put another in its place.
  for (std::size_t at = 0; at != std::string::npos; at = target.find('/', at + 1)) {
    const std::string folder = at == 0 ? "/" : target.substr(0, at);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) fail(errno, "cannot look at", folder);
    if (!only_root_writes(st, true))
      refuse(EPERM, path,
             "is a symbolic link into " + folder + ", a folder others than root can write");
  }
  return target;
}

// The target of the link at `real`, opened for reading, checked as root's own regular file; its
// resolved path in `resolved` when asked for.
int open_root_link(const std::string& real, std::string_view path, std::size_t limit,
                   std::string* resolved = nullptr) {
  const std::string target = root_link_target(real, path);
  if (resolved) *resolved = target;
  int fd;
  do {
    fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, "cannot open the target of", path);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot look at the target of", path);
  const std::string to = std::string(path) + " links to " + target + ", which";
  check_kind(st, to, limit);
  if (!only_root_writes(st, false))
    refuse(EPERM, to, st.st_uid != 0 ? "root does not own" : "others than root can write");
  return owned.release();
}

}  // namespace

std::optional<std::string> read_own_or_root_link(std::string_view path, std::size_t limit) {
  const std::string real = paths::real(path);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return read_own(path, limit);
  Fd fd(open_root_link(real, path, limit));
  return read_bounded(fd.get(), path, limit);
}

std::string own_or_root_link_target(std::string_view path) {
  const std::string real = paths::real(path);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return real;
  std::string target;
  Fd fd(open_root_link(real, path, OWN_STORE_LIMIT, &target));
  return target;
}

std::optional<std::string> read_own(std::string_view path, std::size_t limit) {
  Fd fd(open_own(paths::real(path), path, limit));
  if (fd.get() < 0) return std::nullopt;
  return read_bounded(fd.get(), path, limit);
}

std::optional<std::string> read_own_locked(std::string_view path, LockMode mode,
                                           std::size_t limit) {
  Fd fd(open_own(paths::real(path), path, limit));
  if (fd.get() < 0) return std::nullopt;
  if (flock_retry(fd.get(), mode == LockMode::shared ? LOCK_SH : LOCK_EX) != 0)
    fail(errno, "cannot lock", path);
  std::string content = read_bounded(fd.get(), path, limit);  // closing the file drops the lock
  return content;
}

}  // namespace tarvo::files

#include "base/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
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

// The names of a path's parts, the last one first (as a stack of what is still to walk).
void push_parts(std::vector<std::string>& ahead, std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t cut = text.find('/', from);
    if (cut == std::string_view::npos) cut = text.size();
    if (cut > from) parts.emplace_back(text.substr(from, cut - from));
    from = cut + 1;
  }
  ahead.insert(ahead.end(), parts.rbegin(), parts.rend());
}

std::string link_text(const std::string& at) {
  std::string text(PATH_MAX, '\0');
  ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
  if (n < 0) fail(errno, "cannot read the link", at);
  if (static_cast<std::size_t>(n) >= text.size()) fail(ENAMETOOLONG, "cannot read the link", at);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Refuses the file at the end of the links at `path` unless it is a regular file within the bound
// that root owns and nobody else can write, by what lstat or fstat found there.
void check_root_file(const struct stat& st, std::string_view path, const std::string& file,
                     std::size_t limit) {
  const std::string to = std::string(path) + " links to " + file + ", which";
  check_kind(st, to, limit);
  if (!only_root_writes(st, false))
    refuse(EPERM, to, st.st_uid != 0 ? "root does not own" : "others than root can write");
}

// Follows the link at `real` one link at a time from the top folder, checking every hop: each
// link passed must be root's, and each folder entered on the way (to a link or to the file) must
// be root's and writable by nobody else, or sticky. The file at the end is checked as root's own
// regular file by what lstat finds there (in `file`).
LinkChain walk_root_link(const std::string& real, std::string_view path, std::size_t limit,
                         struct stat& file) {
  LinkChain chain;
  std::vector<std::string> ahead;
  push_parts(ahead, real);
  std::string at;  // the folder reached so far ("" for the top one), with no link on its way
  auto enter = [&](const std::string& folder, const struct stat& st) {
    const std::string next = (folder == "/" ? "" : folder) + "/" + ahead.back();
    if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR, path, "leads through " + folder + ", not a folder");
    if (!only_root_writes(st, true))
      refuse(EPERM, path,
             "leads to " + next + " through " + folder + ", a folder others than root can write");
  };
  struct stat top {};
  if (::lstat("/", &top) != 0) fail(errno, "cannot look at", "/");
  if (!ahead.empty()) enter("/", top);
  while (!ahead.empty()) {
    const std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at.resize(at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) refuse(ENOENT, path, "is a symbolic link to nothing");
      fail(errno, "cannot look at", next);
    }
    if (S_ISLNK(st.st_mode)) {
      if (chain.hops.size() >= MAX_LINK_HOPS)
        refuse(ELOOP, path,
               "leads through more than " + std::to_string(MAX_LINK_HOPS) + " symbolic links");
      if (st.st_uid != 0)
        refuse(EPERM, path, "leads through the link " + next + ", which root does not own");
      std::string target = link_text(next);
      if (target.starts_with('/')) at.clear();
      push_parts(ahead, target);
      chain.hops.push_back({next, std::move(target)});
      continue;
    }
    at = next;
    if (!ahead.empty()) enter(at, st);
  }
  chain.file = at.empty() ? "/" : at;
  if (::lstat(chain.file.c_str(), &file) != 0) fail(errno, "cannot look at", chain.file);
  check_root_file(file, path, chain.file, limit);
  chain.identity = {{file.st_dev, file.st_ino}};
  return chain;
}

// The target of the link at `real`, opened for reading and checked as root's own regular file
// by what the open found too; the way to it in `chain`.
int open_root_link(const std::string& real, std::string_view path, std::size_t limit,
                   LinkChain& chain) {
  struct stat walked {};
  chain = walk_root_link(real, path, limit, walked);
  int fd;
  do {
    fd = ::open(chain.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, "cannot open the target of", path);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot look at the target of", path);
  check_root_file(st, path, chain.file, limit);
  if (st.st_dev != walked.st_dev || st.st_ino != walked.st_ino)
    refuse(EAGAIN, std::string(path) + " links to " + chain.file + ", which",
           "was replaced while it was followed");
  return owned.release();
}

// Whether what stands at `real` is the panel's own folder, by what lstat or fstat found there.
void check_own_dir(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) refuse(ELOOP, path, "is a symbolic link, which is not followed");
  if (!S_ISDIR(st.st_mode)) refuse(ENOTDIR, path, "is not a folder");
  if (st.st_uid != 0) refuse(EPERM, path, "is a folder that root does not own");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refuse(EPERM, path, "is a folder that others than root can write");
}

}  // namespace

std::optional<std::string> read_own_or_root_link(std::string_view path, std::size_t limit,
                                                 LinkChain* chain) {
  const std::string real = paths::real(path);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    Fd fd(open_own(real, path, limit));
    if (chain) *chain = {{}, real, std::nullopt};
    if (fd.get() < 0) return std::nullopt;
    if (chain) {
      if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot look at", path);
      chain->identity = {{st.st_dev, st.st_ino}};
    }
    return read_bounded(fd.get(), path, limit);
  }
  LinkChain taken;
  Fd fd(open_root_link(real, path, limit, taken));
  std::string content = read_bounded(fd.get(), path, limit);
  if (chain) *chain = std::move(taken);
  return content;
}

LinkChain own_or_root_link_chain(std::string_view path) {
  const std::string real = paths::real(path);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(errno, "cannot look at", path);
    return {{}, real, std::nullopt};
  }
  // What it holds does not count for a replacement: no bound on its size.
  const std::size_t any_size = std::numeric_limits<std::size_t>::max();
  if (!S_ISLNK(st.st_mode)) {
    check_kind(st, path, any_size);
    return {{}, real, {{st.st_dev, st.st_ino}}};
  }
  return walk_root_link(real, path, any_size, st);
}

std::optional<std::string> link_chain_change(const LinkChain& was, const LinkChain& now) {
  for (std::size_t i = 0; i < std::max(was.hops.size(), now.hops.size()); ++i) {
    if (i >= now.hops.size()) return "the link " + was.hops[i].at + " is no longer on the way";
    if (i >= was.hops.size()) return "the way now passes the link " + now.hops[i].at;
    if (was.hops[i].at != now.hops[i].at)
      return "the way now passes the link " + now.hops[i].at + " in place of " + was.hops[i].at;
    if (was.hops[i].target != now.hops[i].target)
      return "the link " + now.hops[i].at + " now leads to " + now.hops[i].target + ", not " +
             was.hops[i].target;
  }
  if (was.file != now.file) return "the way now ends at " + now.file + ", not " + was.file;
  if (was.identity != now.identity)
    return now.identity ? now.file + " is another file than the one read"
                        : now.file + " is no longer there";
  return std::nullopt;
}

void ensure_own_dir(std::string_view path, unsigned mode) {
  Fd dir = open_own_dir(path, mode);
}

Fd open_own_dir(std::string_view path, unsigned mode) {
  const std::string real = paths::real(path);
  struct stat st {};
  // Each missing folder, from the top, made here with the mode asked for.
  for (std::size_t at = real.find('/', 1); ::lstat(real.c_str(), &st) != 0;
       at = real.find('/', at + 1)) {
    if (errno != ENOENT) fail(errno, "cannot look at", path);
    const std::string folder = real.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      if (::chmod(folder.c_str(), mode) != 0) fail(errno, "cannot set the mode of", folder);
    } else if (errno != EEXIST) {
      fail(errno, "cannot create the folder", folder);
    }
    if (at == std::string::npos) break;
  }
  if (::lstat(real.c_str(), &st) != 0) fail(errno, "cannot look at", path);
  check_own_dir(st, path);
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) refuse(ELOOP, path, "is a symbolic link, which is not followed");
    fail(errno, "cannot open the folder", path);
  }
  Fd dir(fd);
  if (::fstat(fd, &st) != 0) fail(errno, "cannot look at", path);
  check_own_dir(st, path);
  return Fd(dir.release());
}

Fd open_own_dir_if_there(std::string_view path) {
  struct stat st {};
  if (::lstat(paths::real(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return Fd(-1);
    fail(errno, "cannot look at", path);
  }
  check_own_dir(st, path);
  return open_own_dir(path);
}

std::vector<std::string> list_own_dir(int dir, std::string_view path) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail(errno, "cannot list", path);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int err = errno;
    ::close(copy);
    fail(err, "cannot list", path);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::optional<std::string> read_own_at(int dir, const std::string& name, std::string_view path,
                                       std::size_t limit) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "cannot look at", path);
  }
  check_kind(st, path, limit);
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(ELOOP, path, "is a symbolic link, which is not followed");
    fail(errno, "cannot open", path);
  }
  Fd file(fd);
  if (::fstat(fd, &st) != 0) fail(errno, "cannot look at", path);
  check_kind(st, path, limit);
  return read_bounded(fd, path, limit);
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

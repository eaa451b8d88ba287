/*
 * Reads, replaces, rewrites, locks and lists files through raw POSIX calls, turning errno failures
 * into std::system_error. A replacement is written to a temporary file in the target's folder,
 * given its mode, fsynced, closed and renamed over the path, after which the folder is synced; a
 * reader opening the path gets the old content or the complete new one. In-place rewriting and
 * appending keep the same file instead and rely on flock() between cooperating processes. Entry
 * points such as read() and replace() pass the caller's path through paths::real() for the system
 * calls, while error messages show the path as given.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"

namespace tarvo::files {
namespace {

// Takes the error number as an argument, so a caller can save errno before cleanup such as
// unlink() or close() overwrites it.
[[noreturn]] void fail(int err, std::string_view what, std::string_view path) {
  throw std::system_error(err, std::generic_category(),
                          std::string(what) + " " + std::string(path));
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One write() may take only part of the data: of 10 bytes it may take 4, and the loop goes on with
// the other 6. A write() that returns 0 also ends in false but sets no errno, so callers that need
// an error number put EIO in place of 0.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends to out until end of file. On failure out keeps what was read so far and errno tells why.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The process umask, read without changing it (umask() cannot be read safely with threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line reads like "Umask:", a tab and "0022"; std::stoul skips the tab and reads the digits
  // as octal, giving 022.
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  // Reached when the status file cannot be read or has no such line.
  return 022;
}

// The writer's process id when `name` is a name that temp_path_for() gives.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  // The three numbers are the process id, the counter and the random part, without leading zeros,
  // as std::to_string writes them. This must stay in step with temp_path_for(): a change of the
  // name format there alone would leave stale files unrecognised.
  static const regex::Regex pattern(
      R"(\..+\.tmp([1-9][0-9]{0,9})-(?:0|[1-9][0-9]{0,9})-(?:0|[1-9][0-9]{0,5}))",
      regex::BYTES | regex::DOTALL);
  auto m = pattern.fullmatch(name);
  if (!m) return std::nullopt;
  std::string_view digits = m->group(1);
  long long pid = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Ten digits can exceed pid_t: 9999999999 matches the pattern but is no process id where pid_t
  // has 32 bits.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only checks the target. EPERM means the process exists but belongs
// to someone else, so only ESRCH counts as gone. A process id that has since been given to another
// process also counts as running.
bool process_runs(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Rounds of replacing what stands at a shared lock file's path before giving up.
constexpr int kLockFileRounds = 4;

// What stands at a shared lock file's path when it is not a regular file of root's; "" when it
// is one.
std::string not_roots_lock_file(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return st.st_uid == 0 ? "" : "a file of user " + std::to_string(st.st_uid);
    case S_IFLNK:
      return "a symbolic link";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "not a regular file";
  }
}

// Takes away what stands at a lock file's path, never following it: a folder is removed when it
// is empty and moved aside under a fresh name beside it otherwise; anything else is unlinked.
// Gone already is as good.
void take_away(const std::string& real, bool folder, std::string_view path) {
  // folder comes from an earlier look at the path, and something else may stand there by now. Each
  // branch therefore falls back to the other kind of removal when the error shows a mismatch.
  if (!folder) {
    if (::unlink(real.c_str()) == 0 || errno == ENOENT) return;
    // EISDIR (EPERM on some systems): a folder was put there in between.
    if (errno != EISDIR && errno != EPERM)
      fail(errno, "cannot remove what stands at the lock file", path);
  }
  if (::rmdir(real.c_str()) == 0 || errno == ENOENT) return;
  if (errno == ENOTDIR) {
    if (::unlink(real.c_str()) == 0 || errno == ENOENT) return;
    fail(errno, "cannot remove what stands at the lock file", path);
  }
  // rename() moves the folder itself with all it holds, so nothing inside it is deleted.
  const std::string aside = temp_path_for(real);
  if (::rename(real.c_str(), aside.c_str()) != 0 && errno != ENOENT)
    fail(errno, "cannot move aside what stands at the lock file", path);
}

// A lock file is opened without waiting (O_NONBLOCK: a FIFO put at its path would hold the open
// until a peer came) and must then be a regular file.
void check_lock_file(int fd, std::string_view path) {
  struct stat st {};
  // Looks at the open descriptor, not the path, so the answer is about the very file that will be
  // locked, whatever is put at the path meanwhile.
  if (::fstat(fd, &st) != 0) fail(errno, "cannot look at the lock file", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file: the lock file", path);
}

// A rename is an entry in the folder, so it survives a crash for sure only once the folder is
// synced as well. EINVAL is let pass, since some file systems cannot sync a folder.
void fsync_dir(const std::string& real, std::string_view path) {
  std::string dir = paths::parent(real);
  if (dir.empty()) dir = ".";
  Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "cannot open the folder of", path);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail(errno, "cannot sync the folder of", path);
}

}  // namespace

// Follows symbolic links, and gives nullopt for a missing file and for anything not regular alike.
// The inode changes when a file is replaced by rename; the change time moves even when a writer
// sets the modification time back.
std::optional<Stamp> stamp_of(const std::string& real_path) {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// For /a/b.txt in process 42 the first name is like /a/.b.txt.tmp42-0-123456. Staying in the
// target's folder keeps both on one file system, which rename() needs. The atomic counter tells
// threads apart, the random part helps against leftovers of an earlier process with the same id.
std::string temp_path_for(std::string_view real_path) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string real(real_path);
  auto slash = real.rfind('/');
  std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  return dir + "." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         "-" + std::to_string(rng() % 1000000);
}

std::vector<std::string> remove_stale_temp_files(std::string_view folder, double min_age) {
  std::string real = paths::real(folder);
  std::vector<std::string> removed;
  for (const std::string& name : list_dir(folder, true)) {
    std::optional<pid_t> writer = temp_file_writer(name);
    // This process's own temporary files may still be in use by another thread, so they are left
    // alone whatever their age.
    if (!writer || *writer == ::getpid()) continue;
    std::string path = real + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // A dead writer's file goes at once. A running writer's file goes only from min_age on, as the
    // id may have passed to another process: with min_age 3600, a file written 4000 seconds ago is
    // removed, one written 60 seconds ago stays.
    if (process_runs(*writer) && timeutil::now() - written < min_age) continue;
    // The result holds bare names, not paths, and only of files really removed; a failed unlink()
    // is passed over.
    if (::unlink(path.c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::optional<std::string> read(std::string_view path) {
  return read_real(paths::real(path));
}

// Expects a path already resolved. A missing file gives nullopt, an empty one gives an empty
// string; other failures throw.
std::optional<std::string> read_real(std::string_view real_path) {
  std::string real(real_path);
  std::string_view path = real_path;
  Fd fd(open_retry(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "cannot open", path);
  }
  std::string content;
  if (!read_all(fd.get(), content)) fail(errno, "cannot read", path);
  return content;
}

// A fresh temporary file beside `real`, created 0600 so that nobody else can read it while it
// is written, and the mode it gets before it is closed (kept from the file it replaces, else
// 0666 less the umask).
struct TempFile {
  std::string path;
  // Set to -1 once the file is finished or dropped; ReplaceWriter tells by this that it has ended.
  int fd = -1;
  bool have_old = false;
  struct stat old {};
  bool keep_owner = false;
  mode_t final_mode = 0;
};

namespace {

TempFile open_temp(const std::string& real, std::string_view path, std::optional<unsigned> mode) {
  TempFile temp;
  temp.have_old = ::stat(real.c_str(), &temp.old) == 0 && S_ISREG(temp.old.st_mode);
  // A file reached through a symbolic link gives its mode but never its owner: the link's target
  // may belong to anyone.
  struct stat at_path {};
  // The same inode and device from lstat() and stat() show that the path is the file itself and
  // not a link to it.
  temp.keep_owner = temp.have_old && ::lstat(real.c_str(), &at_path) == 0 &&
                    S_ISREG(at_path.st_mode) && at_path.st_ino == temp.old.st_ino &&
                    at_path.st_dev == temp.old.st_dev;
  // An explicit mode wins, then the old file's mode, then the default: with umask 022, 0666
  // becomes 0644.
  temp.final_mode = mode            ? static_cast<mode_t>(*mode & 07777)
                    : temp.have_old ? (temp.old.st_mode & 07777)
                                    : (0666 & ~current_umask());
  // O_EXCL makes a taken name fail with EEXIST, and only then is a fresh name tried, up to 100
  // times; another error would come back each time.
  for (int attempt = 0; attempt < 100 && temp.fd < 0; ++attempt) {
    temp.path = temp_path_for(real);
    temp.fd =
        open_retry(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (temp.fd < 0 && errno != EEXIST) break;
  }
  if (temp.fd < 0) fail(errno, "cannot create a temporary file for", path);
  return temp;
}

// The written temporary file given its owner and mode, fsynced and closed. The file is removed
// when any of it fails, and when a write failed before (`write_error`, its errno).
void finish_temp(TempFile& temp, std::string_view path, bool explicit_mode, int write_error) {
  // The local Fd owns the descriptor from here on. Clearing temp.fd first keeps drop_temp() from
  // closing the same number again later, when it may belong to another file.
  Fd fd(temp.fd);
  temp.fd = -1;
  auto abandon = [&](int err, std::string_view what) {
    ::unlink(temp.path.c_str());
    fail(err, what, path);
  };
  if (write_error != 0) abandon(write_error, "cannot write");
  if (temp.keep_owner && !explicit_mode &&
      (temp.old.st_uid != ::geteuid() || temp.old.st_gid != ::getegid()))
    (void)::fchown(fd.get(), temp.old.st_uid, temp.old.st_gid);  // keeping it needs privilege
  // Comes after fchown(), which can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(fd.get(), temp.final_mode) != 0) abandon(errno, "cannot set the mode of");
  // The content must be on disk before the rename; otherwise a crash could leave the path naming
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) abandon(errno, "cannot sync");
  if (fd.close() != 0) abandon(errno, "cannot write");
}

// The content written to a fresh temporary file beside `real`, fsynced, with its mode; the
// temporary file's real path.
std::string write_temp(const std::string& real, std::string_view path, std::string_view content,
                       std::optional<unsigned> mode) {
  TempFile temp = open_temp(real, path, mode);
  // finish_temp() takes 0 as success, so a failed write without an errno is passed on as EIO.
  const int error = write_all(temp.fd, content) ? 0 : (errno != 0 ? errno : EIO);
  finish_temp(temp, path, mode.has_value(), error);
  // The caller now has to rename this file or unlink it.
  return temp.path;
}

// The temporary file renamed over the path, then the folder synced.
void put_in_place(const std::string& temp, const std::string& real, std::string_view path) {
  if (::rename(temp.c_str(), real.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail(err, "cannot replace", path);
  }
  // When this throws, the rename is already done and the path holds the new content.
  fsync_dir(real, path);
}

}  // namespace

void replace(std::string_view path, std::string_view content, std::optional<unsigned> mode) {
  std::string real = paths::real(path);
  put_in_place(write_temp(real, path, content, mode), real, path);
}

struct ReplaceWriter::Temp {
  TempFile file;
};

// The mode and owner to keep are read here, so a change to the old file's mode between
// construction and commit() is not picked up.
ReplaceWriter::ReplaceWriter(std::string_view path, std::optional<unsigned> mode)
    : path_(path), real_(paths::real(path)), mode_(mode) {
  temp_ = std::make_unique<Temp>(Temp{open_temp(real_, path_, mode_)});
}

namespace {

// A temporary file given up: closed and removed.
void drop_temp(TempFile& temp) {
  // Makes a second call harmless, and makes the destructor do nothing after commit(), which also
  // leaves fd at -1.
  if (temp.fd < 0) return;
  ::close(temp.fd);
  temp.fd = -1;
  ::unlink(temp.path.c_str());
}

}  // namespace

ReplaceWriter::~ReplaceWriter() {
  drop_temp(temp_->file);
}

void ReplaceWriter::write(std::string_view piece) {
  TempFile& file = temp_->file;
  if (file.fd < 0) throw std::logic_error("a replace writer written after its end");
  if (write_all(file.fd, piece)) return;
  // Saved before drop_temp(), whose calls may change errno. The writer has then ended: a further
  // write() or commit() throws std::logic_error.
  const int err = errno != 0 ? errno : EIO;
  drop_temp(file);
  fail(err, "cannot write", path_);
}

void ReplaceWriter::commit() {
  TempFile& file = temp_->file;
  if (file.fd < 0) throw std::logic_error("a replace writer committed after its end");
  // Clears fd before anything can fail, so commit() works once at most, even when it throws.
  finish_temp(file, path_, mode_.has_value(), 0);
  put_in_place(file.path, real_, path_);
}

// Does everything likely to fail, such as writing and syncing, for all files before the first
// rename. The set is still not replaced as one step: when a later rename fails, the files renamed
// before it keep their new content.
void replace_together(const std::vector<Replacement>& files) {
  std::vector<std::string> reals, temps;
  auto drop_temps = [&temps] {
    for (const std::string& temp : temps) ::unlink(temp.c_str());
  };
  try {
    for (const Replacement& file : files) {
      reals.push_back(paths::real(file.path));
      temps.push_back(write_temp(reals.back(), file.path, file.content, file.mode));
    }
    // A folder at a path would stop its rename after the earlier ones were done.
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      if (::lstat(reals[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fail(EISDIR, "cannot replace", files[i].path);
      }
    }
  } catch (...) {
    drop_temps();
    throw;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), reals[i].c_str()) != 0) {
      int err = errno;
      // Temporary files before i have already become their targets. With i = 2 of 5, the first two
      // leave the list and the other three are unlinked.
      temps.erase(temps.begin(), temps.begin() + static_cast<std::ptrdiff_t>(i));
      drop_temps();
      fail(err, "cannot replace", files[i].path);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) fsync_dir(reals[i], files[i].path);
}

Lock Lock::acquire(std::string_view path, LockMode mode, unsigned create_mode) {
  // A negative time-out waits without end, so the result is set whenever this returns; failures
  // throw.
  auto lock = acquire_for(path, -1, mode, create_mode);
  return std::move(*lock);
}

std::optional<Lock> Lock::try_acquire(std::string_view path, LockMode mode) {
  // With 0 the deadline is already reached after the first failed try, so there is one try and no
  // sleep.
  return acquire_for(path, 0, mode);
}

std::optional<Lock> Lock::acquire_for(std::string_view path, double timeout, LockMode mode,
                                      unsigned create_mode) {
  std::string real = paths::real(path);
  int raw = open_retry(real.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       static_cast<mode_t>(create_mode));
  if (raw < 0) fail(errno, "cannot open the lock file", path);
  // Lock owns the descriptor at once, so the throws and the nullopt below close it.
  Lock lock(raw);
  check_lock_file(raw, path);
  int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  if (timeout < 0) {
    if (flock_retry(raw, op) != 0) fail(errno, "cannot lock", path);
    return lock;
  }
  // The cap keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, while a signed 64-bit
  // count ends near 9.2e18.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(timeout, 1e9)));
  // flock() has no time-out of its own, so the lock is polled, with pauses of 1, 2, 4, 8, 16, 32
  // and then 50 ms.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (flock_retry(raw, op | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK) fail(errno, "cannot lock", path);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::chrono::steady_clock::duration left = deadline - now;
    // The last pause is cut to the time left: with 10 ms to go and a step of 50 ms it sleeps about
    // 10 ms, then tries once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

// Gives a lock only on a regular file owned by root, without waiting: nullopt means that someone
// else holds it. Each round looks at the path, then creates the file, locks the one there, or
// takes away what does not fit and looks again.
std::optional<Lock> Lock::try_acquire_private(std::string_view path) {
  const std::string real = paths::real(path);
  // Someone who keeps putting things there wins a few rounds, never the tick.
  for (int round = 0; round < kLockFileRounds; ++round) {
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) {
      if (errno != ENOENT) fail(errno, "cannot look at the lock file", path);
      int made = open_retry(
          real.c_str(),
          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
      if (made < 0 && errno == EEXIST) continue;  // put there in between: looked at again
      if (made < 0) fail(errno, "cannot create the lock file", path);
      Lock lock(made);
      check_lock_file(made, path);
      // Another process can open and lock the new file between its creation and this call, so even
      // here the lock may be taken.
      if (flock_retry(made, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
      return lock;
    }
    std::string standing = not_roots_lock_file(st);
    if (standing.empty()) {
      int raw = open_retry(real.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (raw < 0 && errno == ENOENT) continue;
      if (raw >= 0) {
        Lock lock(raw);
        // The path may have been swapped between lstat() and open(), so the opened file is judged
        // again. This also refreshes st for take_away().
        if (::fstat(raw, &st) != 0) fail(errno, "cannot look at the lock file", path);
        standing = not_roots_lock_file(st);
        if (standing.empty()) {
          if (flock_retry(raw, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
          return lock;
        }
      } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != EACCES) {
        fail(errno, "cannot open the lock file", path);
      } else {
        // The open itself can reveal a swap: ELOOP for a symbolic link, ENXIO for a FIFO without a
        // reader, EISDIR for a folder.
        standing = "swapped for something else";
      }
    }
    log::warning("The lock file {} was {}; a lock file of root's takes its place", log::shown(path),
                 standing);
    take_away(real, S_ISDIR(st.st_mode), path);
  }
  fail(EEXIST, "cannot keep a lock file of root's at", path);
}

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far before taking over the other; the moved-from object is left with
    // -1 and releases nothing.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  release();
}

void Lock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
  fd_ = -1;
}

// Edits the file in place, so its inode, owner and hard links stay. The exclusive lock is held
// from before the read until the close, so rewriters that use the same lock cannot lose each
// other's changes. Returns false only when the file does not exist.
bool rewrite(std::string_view path, const std::function<std::string(std::string_view)>& edit,
             const RewriteOptions& options) {
  std::string real = paths::real(path);
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (options.no_follow ? O_NOFOLLOW : 0);
  Fd fd(open_retry(real.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    fail(errno, "cannot open", path);
  }
  if (flock_retry(fd.get(), LOCK_EX) != 0) fail(errno, "cannot lock", path);
  std::string old;
  if (!read_all(fd.get(), old)) fail(errno, "cannot read", path);
  // Runs under the lock and before the file is touched: an exception from edit leaves the content
  // as it was.
  std::string updated = edit(old);
  if (updated == old && !options.write_unchanged) return true;
  auto put = [&](std::string_view text) {
    // Cleared so that a write() returning 0 leaves errno at 0, which is reported as EIO below.
    errno = 0;
    if (::ftruncate(fd.get(), 0) != 0) return "cannot truncate";
    // Reading left the offset at the old end; without the seek the new text would follow a gap of
    // zero bytes.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return "cannot seek in";
    if (!write_all(fd.get(), text)) return "cannot write";
    if (::fsync(fd.get()) != 0) return "cannot sync";
    return "";
  };
  if (const char* what = put(updated); *what) {
    // Taken before the old text is put back, as those calls change errno.
    int err = errno == 0 ? EIO : errno;
    put(old);  // best effort: the file keeps what it held
    fail(err, what, path);
  }
  if (fd.close() != 0) fail(errno, "cannot write", path);
  return true;
}

std::optional<std::string> read_locked(std::string_view path, LockMode mode, bool no_follow) {
  std::string real = paths::real(path);
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(open_retry(real.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "cannot open", path);
  }
  if (flock_retry(fd.get(), mode == LockMode::shared ? LOCK_SH : LOCK_EX) != 0) {
    fail(errno, "cannot lock", path);
  }
  std::string content;
  bool ok = read_all(fd.get(), content);
  // Unlocking may overwrite errno, so the read error is kept first.
  int err = errno;
  flock_retry(fd.get(), LOCK_UN);
  if (!ok) fail(err, "cannot read", path);
  return content;
}

void append_line(std::string_view path, std::string_view line, unsigned mode) {
  std::string real = paths::real(path);
  // O_APPEND puts each write at the current end of the file, even if it grew while this call
  // waited for the lock. The mode counts only when the file is created, and the umask reduces it.
  Fd fd(open_retry(real.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                   static_cast<mode_t>(mode & 07777)));
  if (fd.get() < 0) fail(errno, "cannot open", path);
  if (flock_retry(fd.get(), LOCK_EX) != 0) fail(errno, "cannot lock", path);
  std::string text(line);
  if (!text.ends_with('\n')) text += '\n';
  if (!write_all(fd.get(), text)) fail(errno, "cannot write", path);
  if (::fsync(fd.get()) != 0) fail(errno, "cannot sync", path);
  if (fd.close() != 0) fail(errno, "cannot write", path);
}

std::vector<std::string> list_dir(std::string_view path, bool only_regular_files) {
  std::string real = paths::real(path);
  int raw = open_retry(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    fail(errno, "cannot list", path);
  }
  // On success dir owns raw and closedir() closes it; on failure raw must be closed here.
  DIR* dir = ::fdopendir(raw);
  if (!dir) {
    int err = errno;
    ::close(raw);
    fail(err, "cannot list", path);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on an error; only an errno cleared before the
    // call tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (only_regular_files) {
      bool regular = entry->d_type == DT_REG;
      // Some file systems do not report the type, so it is looked up. Links are not followed, so a
      // link to a regular file is left out either way.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        regular =
            ::fstatat(raw, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      }
      if (!regular) continue;
    }
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) fail(err, "cannot list", path);
  // readdir() gives names in no set order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void ensure_dir(std::string_view path, unsigned mode) {
  paths::make_dirs(paths::real(path), mode);
}

std::string make_private_temp_dir(std::string_view prefix) {
  std::string tmp = paths::real("/tmp");
  paths::make_dirs(tmp, 01777);
  std::string pattern = tmp + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp() writes the chosen name over the six X in pattern and creates the folder with mode
  // 0700.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
  }
  return pattern;
}

std::string make_private_temp_file(std::string_view prefix, std::string_view suffix,
                                   std::string_view content) {
  std::string tmp = paths::real("/tmp");
  paths::make_dirs(tmp, 01777);
  std::string path = tmp + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // mkstemps() needs the suffix length to find the six X before it: with ".json" it skips 5
  // characters. The chosen name is written into path.
  Fd fd(::mkstemps(path.data(), static_cast<int>(suffix.size())));  // O_EXCL, mode 0600
  if (fd.get() < 0) fail(errno, "cannot create a temporary file in", tmp);
  // A failed write skips the explicit close, and the Fd closes the descriptor when it goes out of
  // scope.
  if (!write_all(fd.get(), content) || fd.close() != 0) {
    int err = errno;
    ::unlink(path.c_str());
    fail(err, "cannot write", path);
  }
  return path;
}

}  // namespace tarvo::files

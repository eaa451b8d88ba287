#pragma once
// File helpers for stored state. Every path is a system path ("/etc/ppp/chap-secrets"), mapped
// through paths::real(); relative paths stay relative. Failures throw std::system_error whose
// text names the path as given.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::files {

// The whole content of a file; std::nullopt when it does not exist. Any other failure (no
// permission, a folder, a read error) throws: a file that exists but cannot be read is never
// taken as empty.
std::optional<std::string> read(std::string_view path);

// read() of a path that is not a system path and is not mapped: the program's own files
// beside its executable.
std::optional<std::string> read_real(std::string_view real_path);

// Replaces a file atomically: the content goes to a temporary file in the same folder, which is
// fsynced and renamed over the path; then the folder is fsynced. Readers see the old or the new
// content, never a mix. The new file gets `mode` when given, else the mode (and, where allowed,
// the owner) of the file it replaces, else 0666 less the umask. The temporary file is removed
// when anything fails. Whatever else stands at the path (a symbolic link, a FIFO, a device) is
// replaced by the file, never written through or opened; a link's target may give the new file
// its mode, never its owner.
void replace(std::string_view path, std::string_view content,
             std::optional<unsigned> mode = std::nullopt);

// replace() with the content written in pieces, so that a large file needs no buffer of its
// whole text: the pieces go to the temporary file as they come, and commit() puts it in place as
// replace() does. A failed write throws and removes the temporary file, and so does a writer
// dropped before its commit (a maker of the content that throws, say): the path keeps what it
// held. Nothing can be written after a failed write or a commit.
class ReplaceWriter {
 public:
  explicit ReplaceWriter(std::string_view path, std::optional<unsigned> mode = std::nullopt);
  ReplaceWriter(const ReplaceWriter&) = delete;
  ReplaceWriter& operator=(const ReplaceWriter&) = delete;
  ~ReplaceWriter();

  void write(std::string_view piece);
  void commit();

 private:
  struct Temp;
  std::string path_;
  std::string real_;
  std::optional<unsigned> mode_;
  std::unique_ptr<Temp> temp_;
};

// Several files replaced as one change: every content is first written to a temporary file
// beside its path as replace() writes it (fsynced, created 0600 and given its final mode before
// it is closed); only when all are complete are they renamed over their paths, in the order
// given. A failure before the renames (a write, a folder standing at a path) removes every
// temporary file and leaves all paths as they were; a failed rename leaves the earlier ones done.
// Whatever stands at a path (a file, a symbolic link, a dangling one) is replaced, never
// written through.
struct Replacement {
  std::string path;
  std::string content;
  std::optional<unsigned> mode{};
};
void replace_together(const std::vector<Replacement>& files);

// A fresh name for a temporary file beside a real (mapped) path, in the folder of that path:
// ".<name>.tmp<pid>-<count>-<random>". replace() writes its content under such a name, and so
// does any other writer that moves a finished file into place.
std::string temp_path_for(std::string_view real_path);

// Removes from a folder the temporary files that a writer killed before its rename left
// behind: regular files named exactly as temp_path_for() names them whose writer is not this
// process, and either no longer runs or wrote the file at least `min_age` seconds ago (by the
// process clock). Anything else stays, symbolic links included. Returns the removed names; a
// missing folder gives none; a folder that cannot be listed throws.
inline constexpr double STALE_TEMP_MIN_AGE = 600;
std::vector<std::string> remove_stale_temp_files(std::string_view folder,
                                                 double min_age = STALE_TEMP_MIN_AGE);

// What tells one version of a file from another: its device, inode, size and modification and
// change times in nanoseconds. A cache keyed on it sees any rewrite, rename over or removal.
struct Stamp {
  unsigned long long device = 0, inode = 0;
  long long size = 0;
  long long modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};
// The stamp of a regular file at a real (mapped) path; nothing for anything else (no file, a
// folder).
std::optional<Stamp> stamp_of(const std::string& real_path);

enum class LockMode { shared, exclusive };

// An advisory flock() on a lock file, released when the object goes away. The lock file is
// created (mode 0644 unless given, less the umask, empty) when missing; its parent folder must
// exist. Anything but a regular file at its path (a FIFO, a device) throws, without waiting on it.
class Lock {
 public:
  // Waits until the lock is held.
  static Lock acquire(std::string_view path, LockMode mode = LockMode::exclusive,
                      unsigned create_mode = 0644);
  // Takes the lock only if it is free at once.
  static std::optional<Lock> try_acquire(std::string_view path,
                                         LockMode mode = LockMode::exclusive);
  // Waits at most `timeout` seconds for the lock (a negative timeout waits as long as it takes).
  static std::optional<Lock> acquire_for(std::string_view path, double timeout,
                                         LockMode mode = LockMode::exclusive,
                                         unsigned create_mode = 0644);
  // For a lock file in a folder others may write (/tmp): opened for writing without following
  // a symbolic link or waiting on a FIFO, created 0600 when missing and never truncated; then an
  // exclusive lock only if it is free at once. Whatever else stands at the path (a FIFO, a
  // folder, a link, a file of another user) is taken away, with a warning naming the path and
  // what stood there, and a new file is created in its place (exclusively, so that nothing
  // swapped in between is opened). Throws when the file cannot be made; nothing when the lock is
  // held elsewhere or the lock call fails.
  static std::optional<Lock> try_acquire_private(std::string_view path);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct RewriteOptions {
  bool no_follow = false;        // refuse a symbolic link at the path (open with O_NOFOLLOW)
  bool write_unchanged = false;  // truncate, write and fsync even when the text is the same
};

// Rewrites an existing file in place under an exclusive flock on the file itself: reads it,
// passes the content to `edit`, and when the returned text differs truncates the file, writes
// it and fsyncs. The inode, owner and mode stay, so daemons that hold or watch the file keep
// seeing it. When anything fails after the truncation (a short write, a full disk, a failed
// fsync) the original bytes are written back before the error is thrown. Returns false (calling
// nothing) when the file does not exist.
bool rewrite(std::string_view path, const std::function<std::string(std::string_view)>& edit,
             const RewriteOptions& options = {});

// The content of a file read under a flock on the file itself, released before returning;
// std::nullopt when it does not exist. Other failures throw.
std::optional<std::string> read_locked(std::string_view path, LockMode mode = LockMode::shared,
                                       bool no_follow = false);

// Appends a line (a line end is added unless it has one) under an exclusive flock and fsyncs.
// A missing file is created with `mode` less the umask.
void append_line(std::string_view path, std::string_view line, unsigned mode = 0644);

// The entry names of a folder, sorted bytewise, without "." and "..". With only_regular_files,
// just the regular files (a symbolic link never counts, whatever it points to). A missing folder
// gives an empty list; anything else that stops the listing (not a folder, no permission)
// throws.
std::vector<std::string> list_dir(std::string_view path, bool only_regular_files = false);

// Creates a folder and any missing parents; each folder created gets exactly `mode` (the umask
// is not applied). A folder that already exists keeps its mode.
void ensure_dir(std::string_view path, unsigned mode = 0755);

// A new folder "<prefix>XXXXXX" of mode 0700 in the system's /tmp (made 01777 when missing); its
// real path. Throws std::system_error when it cannot be made.
std::string make_private_temp_dir(std::string_view prefix);

// A new file "<prefix>XXXXXX<suffix>" in the same /tmp, created exclusively with mode 0600 and
// holding `content`; its real path. Throws std::system_error when it cannot be made or written,
// leaving no file behind.
std::string make_private_temp_file(std::string_view prefix, std::string_view suffix,
                                   std::string_view content);

}  // namespace tarvo::files

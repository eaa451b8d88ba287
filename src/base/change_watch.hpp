#pragma once
// Whether a file may have changed since the last look, told by the kernel's change notices
// (inotify) on the file and its folder rather than by a look at the path: the notice of a
// write, a rename over it, a removal or a change of its mode is queued by the writer's own call
// before that call returns, so the first mark() after it differs. One read of the notice queue
// costs less than resolving the path again.
//
// One watch serves one thread (each has a queue of its own: no thread can take another's
// notice). What it cannot tell, it says so (mark() gives nothing) and the caller looks at the
// file: no notices to be had (at most kMaxChangeWatches watches live in a process, as the
// kernel allows each user only a few queues), the folder or the file is a symbolic link (the
// target's folder is not watched), the folder is not there. A folder above the file's own
// folder swapped for another is not seen, nor a file system mounted over the folder, nor a
// write through a memory map.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::files {

inline constexpr int kMaxChangeWatches = 16;

class ChangeWatch {
 public:
  // Watches the file at `real_path` (a real, mapped path) and its folder. Never throws; a
  // missing file or folder is watched from the time it is there.
  explicit ChangeWatch(std::string real_path);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  const std::string& path() const { return path_; }

  // A mark of the file's state: when two calls give the same mark, nothing happened to the
  // file between the first call and the second. Nothing when the watch cannot tell: the caller
  // looks at the file then (after the call, so that its look is newer than the mark).
  std::optional<std::uint64_t> mark();

 private:
  // (Re)starts the folder's and the file's watches; false when the folder cannot be watched.
  bool arm();
  // Moves the file's watch to what is at the path now.
  void follow_file();
  // Reads every queued notice; true when one concerns the file or the watches themselves.
  bool drain();

  std::string path_;
  std::string folder_;
  std::string name_;
  int fd_ = -1;
  int folder_watch_ = -1;  // -1: not watching (not yet, or the folder went away)
  int file_watch_ = -1;
  bool link_ = false;  // the path names a symbolic link (or something else than a file)
  bool rearm_ = true;
  std::uint64_t generation_ = 0;
};

}  // namespace tarvo::files

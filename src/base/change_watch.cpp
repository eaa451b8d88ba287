#include "base/change_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace tarvo::files {
namespace {

// What happens to entries of the folder, and to the folder itself.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR | IN_DONT_FOLLOW;
// What happens to the file's content and attributes, by whatever name it is written (another
// hard link's, say).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW;
// Notices that end a watch.
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// Watches alive in the process, each with its own notice queue.
std::atomic<int> live_watches{0};

}  // namespace

ChangeWatch::ChangeWatch(std::string real_path) : path_(std::move(real_path)) {
  if (live_watches.fetch_add(1) < kMaxChangeWatches)
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) live_watches.fetch_sub(1);  // only the watches with a queue count
  const std::size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

ChangeWatch::~ChangeWatch() {
  if (fd_ < 0) return;
  ::close(fd_);
  live_watches.fetch_sub(1);
}

bool ChangeWatch::arm() {
  folder_watch_ = ::inotify_add_watch(fd_, folder_.c_str(), kFolderEvents);
  if (folder_watch_ < 0) return false;
  follow_file();
  rearm_ = false;
  return true;
}

void ChangeWatch::follow_file() {
  struct stat st {};
  const int old = file_watch_;
  int now = -1;
  bool plain = true;
  if (::lstat(path_.c_str(), &st) == 0) {
    plain = S_ISREG(st.st_mode);
    if (plain) now = ::inotify_add_watch(fd_, path_.c_str(), kFileEvents);
    // A file that cannot be watched (no watches left, say) is told by looking at it.
    if (now < 0) plain = false;
  }
  if (old >= 0 && old != now) ::inotify_rm_watch(fd_, old);
  file_watch_ = now;
  link_ = !plain;
}

bool ChangeWatch::drain() {
  alignas(struct inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: nothing more queued
    const int folder = folder_watch_;
    const int file = file_watch_;
    for (ssize_t at = 0; at < got;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed = true;
        rearm_ = true;  // notices were lost: the file's watch is set afresh
      } else if (event.wd == folder && folder >= 0) {
        if (event.mask & kGone) {
          changed = true;
          folder_watch_ = -1;
          rearm_ = true;
        } else if (event.len > 0 && std::string_view(name) == name_) {
          changed = true;
        }
      } else if (event.wd == file && file >= 0) {
        changed = true;
      }
      // Other watches: the file's earlier ones, ended by now.
    }
  }
  return changed;
}

std::optional<std::uint64_t> ChangeWatch::mark() {
  if (fd_ < 0) return std::nullopt;
  if (drain() || rearm_) {
    if (rearm_) {
      arm();
    } else {
      follow_file();
    }
    ++generation_;
  }
  if (folder_watch_ < 0 || link_) return std::nullopt;
  return generation_;
}

}  // namespace tarvo::files

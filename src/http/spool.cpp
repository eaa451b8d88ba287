/*
 * Collects bytes in a string until the memory limit would be passed, then continues in an unlinked
 * temporary file that vanishes once its descriptor is closed. A non-negative fd_ marks the file
 * state, and adding and reading branch on it; size_ counts the bytes in both states. Appending
 * writes at the descriptor's own offset, while reading uses pread() or a mapping made on demand,
 * so neither moves the place of the next write.
 */
#include "http/spool.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/paths.hpp"

namespace tarvo::http {

bool disk_full_errno(int code) {
  return code == ENOSPC || code == EDQUOT;
}

namespace {

constexpr std::size_t kCopyPiece = 1 << 20;

// The failure of errno; `needed`, the size of the whole file being written, is told when the
// file system is full.
[[noreturn]] void fail(const std::string& what, std::uint64_t needed = 0) {
  if (disk_full_errno(errno)) throw DiskFull(errno, what, needed);
  throw std::system_error(errno, std::generic_category(), what);
}

// A write may take only part of the bytes: of 10 with 4 accepted, the last 6 go round again. An
// interrupted call has written nothing and is repeated.
void write_all(int fd, std::string_view bytes, const std::string& what, std::uint64_t needed) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what, needed);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Spool::Spool(std::size_t memory_limit, std::string dir)
    : memory_limit_(memory_limit), dir_(std::move(dir)) {}

Spool::~Spool() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor and the mapping change owner, and the source is left with -1 and null, so its
// destructor neither closes nor unmaps them.
Spool::Spool(Spool&& other) noexcept
    : memory_limit_(other.memory_limit_),
      dir_(std::move(other.dir_)),
      memory_(std::move(other.memory_)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    unmap();
    if (fd_ >= 0) ::close(fd_);
    memory_limit_ = other.memory_limit_;
    dir_ = std::move(other.dir_);
    memory_ = std::move(other.memory_);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void Spool::unmap() const {
  if (map_) ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

void Spool::to_file() {
  std::string dir = dir_.empty() ? paths::real(SPOOL_DIR) : dir_;
  std::string name = dir + "/tarvo-spool-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A folder removed while the process runs (or never made, as on a node whose root has no
    // /tmp yet) is made again: the system's /tmp as the system has it, a folder of our own
    // private.
    paths::make_dirs(dir, dir_.empty() ? 01777 : 0700);
    // mkostemp() edits the name in place, so the second try starts from a fresh pattern.
    name = dir + "/tarvo-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
  }
  if (fd < 0) fail("cannot create a temporary file in " + dir, size_);
  ::unlink(name.c_str());
  fd_ = fd;
  write_all(fd_, memory_, "cannot write a temporary file", size_);
  std::string().swap(memory_);
}

void Spool::expect(std::size_t expected) {
  if (fd_ < 0 && size_ + expected > memory_limit_) to_file();
}

void Spool::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // With a limit of 10 and 6 bytes held, 4 more stay in memory, while 5 more make 11: the 6 move
  // to the file first and the 5 follow, which keeps the order.
  if (fd_ < 0 && size_ + bytes.size() > memory_limit_) to_file();
  if (fd_ >= 0) {
    // The mapping covers the old size only; the next view() maps the grown file. Views of the old
    // mapping end here.
    unmap();
    write_all(fd_, bytes, "cannot write a temporary file", size_ + bytes.size());
  } else {
    memory_.append(bytes);
  }
  size_ += bytes.size();
}

// Returns to memory whatever the limit; text longer than it moves to a file at the next non-empty
// append().
void Spool::assign(std::string text) {
  unmap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = text.size();
  memory_ = std::move(text);
}

std::string_view Spool::view() const {
  if (fd_ < 0) return memory_;
  // mmap() refuses a length of zero.
  if (size_ == 0) return {};
  if (!map_) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) fail("cannot map a temporary file");
    map_ = p;
    mapped_ = size_;
  }
  return {static_cast<const char*>(map_), size_};
}

void Spool::save(const std::string& real_path) const {
  save_spools({this}, real_path);
}

void save_spools(const std::vector<const Spool*>& parts, const std::string& real_path,
                 SavedFile how) {
  const int flags = how.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC;
  std::uint64_t total = 0;
  std::size_t largest = 0;
  for (const Spool* part : parts) {
    total += part->size();
    largest = std::max(largest, part->size());
  }
  // Opened before the try block: when this fails, as for an existing name with exclusive, the
  // handler below does not remove a file that this call never made.
  int fd = ::open(real_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, how.mode);
  if (fd < 0) fail("cannot open " + real_path, total);
  const std::string what = "cannot write " + real_path;
  try {
    // A file is copied a piece at a time: never mapped, so that it never counts as memory.
    std::string piece(std::min(largest, kCopyPiece), '\0');
    for (const Spool* part : parts) {
      for (std::size_t offset = 0; offset < part->size();) {
        std::size_t n = part->read_at(offset, piece.data(), piece.size());
        if (n == 0) break;
        write_all(fd, std::string_view(piece.data(), n), what, total);
        offset += n;
      }
    }
    // close() can report a write that failed late, so its result counts. fd becomes -1 beforehand,
    // which keeps the handler from closing it twice.
    if (::close(std::exchange(fd, -1)) != 0) fail(what, total);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(real_path.c_str());
    throw;
  }
}

std::size_t Spool::read_at(std::size_t offset, char* out, std::size_t n) const {
  if (offset >= size_) return 0;
  // At size 10, offset 8 and n 5 this leaves 2; the check above keeps the subtraction from
  // wrapping.
  n = std::min(n, size_ - offset);
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, n);
    return n;
  }
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot read a temporary file");
    }
  }
}

}  // namespace tarvo::http

#pragma once
// Bytes that stay in memory while they are small and move to an unlinked temporary file once
// they grow beyond a threshold: request bodies and uploaded files. A spool belongs to one
// thread at a time.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo::http {

// A write of uploaded bytes that found its file system full (or the owner's quota used up):
// `needed` is the size of what was being written, the least free space it takes.
class DiskFull : public std::system_error {
 public:
  DiskFull(int code, const std::string& what, std::uint64_t needed)
      : std::system_error(code, std::generic_category(), what), needed_(needed) {}
  std::uint64_t needed() const { return needed_; }

 private:
  std::uint64_t needed_;
};

// True for the errno values of a full file system or quota.
bool disk_full_errno(int code);

// The folder of temporary files of request bodies and uploads, unless an option names another.
inline constexpr const char* SPOOL_DIR = "/tmp";

class Spool {
 public:
  // memory_limit: the most bytes held in memory; dir: the real folder of temporary files
  // (paths::real(SPOOL_DIR) when empty).
  explicit Spool(std::size_t memory_limit = 512000, std::string dir = {});
  ~Spool();
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds bytes at the end; moves everything to a temporary file when the limit is passed.
  // Throws std::system_error when the file cannot be made or written (DiskFull when its file
  // system is full).
  void append(std::string_view bytes);
  // Makes the spool go to a file at once when `expected` bytes would pass the limit.
  void expect(std::size_t expected);
  // Takes text as the whole content (kept in memory).
  void assign(std::string text);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool in_file() const { return fd_ >= 0; }
  // Every byte; a file is mapped into memory on first use (read-only, backed by the file).
  std::string_view view() const;
  // A copy of every byte.
  std::string str() const { return std::string(view()); }
  // Up to `n` bytes from `offset` into `out`, read from the file without mapping it; the count
  // read (0 at the end). Throws std::system_error when the file cannot be read.
  std::size_t read_at(std::size_t offset, char* out, std::size_t n) const;
  // Writes every byte to a file at a real path (created or truncated, mode 0644 less umask),
  // as save_spools() does.
  void save(const std::string& real_path) const;

 private:
  void to_file();
  void unmap() const;

  std::size_t memory_limit_;
  std::string dir_;
  std::string memory_;
  std::size_t size_ = 0;
  int fd_ = -1;
  mutable void* map_ = nullptr;
  mutable std::size_t mapped_ = 0;
};

// How save_spools() makes its file.
struct SavedFile {
  bool exclusive = false;  // a new file, never through a link; else created or truncated
  mode_t mode = 0644;      // less the umask
};

// Writes the bytes of the spools one after another into a file at a real path, a file's a piece
// at a time (never mapped). Whatever fails, the file is removed again, so that no part of it is
// left behind; a full file system throws DiskFull with the size of the whole file, any other
// failure std::system_error.
void save_spools(const std::vector<const Spool*>& parts, const std::string& real_path,
                 SavedFile how = {});

}  // namespace tarvo::http

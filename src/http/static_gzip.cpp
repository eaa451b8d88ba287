/*
 * Compresses a static file of suitable size when it is first asked for and answers later calls
 * from a map keyed by path, as long as the file's size and modification time still match. The
 * lookup and the store take the lock separately, with the reading and compressing between them
 * unlocked. Results are shared pointers, so a caller's copy outlives a cleared or replaced entry.
 */
#include "http/static_gzip.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include "http/compression.hpp"

namespace tarvo::http {
namespace {

// Smaller files gain less than the header costs; larger ones are not static assets.
constexpr std::uint64_t kSmallest = 1024;
constexpr std::uint64_t kLargest = 8u << 20;
// The cache holds at most this many compressed bytes; past it, it starts again.
constexpr std::size_t kCacheBytes = 64u << 20;
constexpr int kLevel = 9;  // once per file: the smallest form is worth the time

struct Entry {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::shared_ptr<const std::string> packed;
};

std::mutex cache_mutex;
std::map<std::string, Entry, std::less<>> cache;
// The sum of the packed sizes in cache, changed together with it under cache_mutex.
std::size_t cache_bytes = 0;

bool read_whole(const FileSlice& file, std::string& out) {
  out.resize(static_cast<std::size_t>(file.file_size()));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got =
        ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    // Zero means the file ended before its stated size; going on would loop forever.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool compressible_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  return type.starts_with("text/") || type == "application/json" ||
         type == "application/javascript" || type == "application/xml" || type == "image/svg+xml";
}

std::shared_ptr<const std::string> static_gzip_of(const std::string& real_path,
                                                  const FileSlice& file) {
  if (file.file_size() < kSmallest || file.file_size() > kLargest) return nullptr;
  {
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(real_path);
    if (it != cache.end() && it->second.size == file.file_size() &&
        it->second.modified_ns == file.modified_ns()) {
      return it->second.packed;
    }
  }
  std::string plain;
  if (!read_whole(file, plain)) return nullptr;
  auto packed = std::make_shared<const std::string>(gzip_compress(plain, kLevel));
  std::lock_guard lock(cache_mutex);
  if (cache_bytes + packed->size() > kCacheBytes) {
    cache.clear();
    cache_bytes = 0;
  }
  Entry& entry = cache[real_path];
  // An older version of the file, or the same one packed meanwhile by another thread, is replaced
  // here, so its bytes leave the sum first.
  if (entry.packed) cache_bytes -= entry.packed->size();
  entry = Entry{file.file_size(), file.modified_ns(), packed};
  cache_bytes += packed->size();
  return packed;
}

void forget_static_gzip() {
  std::lock_guard lock(cache_mutex);
  cache.clear();
  cache_bytes = 0;
}

}  // namespace tarvo::http

#pragma once
// What a file's content gives (a parsed document, a figure read from it), kept by the file's
// stamp: while the file at a path has the stamp it had when it was read, the kept value is
// given without reading it again; any rewrite, rename over or removal makes the next call read
// it afresh. The stamp is taken before the read, so a change made during the read is seen by
// the next call. Paths are real (mapped) ones.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/timeutil.hpp"

namespace tarvo::files {

template <class T>
class StampedCache {
 public:
  struct Options {
    // Whether "no regular file at the path" counts as a version of its own, kept like a file's
    // (until a file is there); otherwise such a path is read on every call.
    bool keep_without_file = true;
    // Seconds (monotonic) during which a kept value is given without looking at the file
    // again; 0 looks on every call.
    double look_every = 0;
  };

  StampedCache() = default;
  explicit StampedCache(Options options) : options_(options) {}

  // The value for the file at `real`: the kept one while the file is as it was read, else
  // `read()` (called outside the lock), which is kept with the stamp taken before it. What
  // read() throws reaches the caller and keeps nothing.
  template <class Read>
  T get(const std::string& real, Read&& read) {
    const double now = options_.look_every > 0 ? timeutil::monotonic() : 0;
    if (options_.look_every > 0) {
      std::lock_guard hold(lock_);
      auto it = kept_.find(real);
      if (it != kept_.end() && now - it->second.looked_at < options_.look_every)
        return it->second.value;
    }
    return get(real, stamp_of(real), std::forward<Read>(read), now);
  }

  // The same for a caller that took the file's stamp itself, just now.
  template <class Read>
  T get(const std::string& real, const std::optional<Stamp>& stamp, Read&& read) {
    return get(real, stamp, std::forward<Read>(read),
               options_.look_every > 0 ? timeutil::monotonic() : 0);
  }

  // Keeps `value` as what the file with `stamp` gives (a writer that knows what it wrote).
  void put(const std::string& real, const std::optional<Stamp>& stamp, T value) {
    put(real, stamp, std::move(value), options_.look_every > 0 ? timeutil::monotonic() : 0);
  }

  // Forgets every kept value.
  void clear() {
    std::lock_guard hold(lock_);
    kept_.clear();
  }

 private:
  struct Kept {
    std::optional<Stamp> stamp;
    T value;
    double looked_at = 0;
  };

  template <class Read>
  T get(const std::string& real, const std::optional<Stamp>& stamp, Read&& read, double now) {
    {
      std::lock_guard hold(lock_);
      auto it = kept_.find(real);
      if (it != kept_.end() && it->second.stamp == stamp) {
        it->second.looked_at = now;
        return it->second.value;
      }
    }
    T value = std::forward<Read>(read)();
    if (stamp || options_.keep_without_file) put(real, stamp, value, now);
    return value;
  }

  void put(const std::string& real, const std::optional<Stamp>& stamp, T value, double now) {
    std::lock_guard hold(lock_);
    kept_.insert_or_assign(real, Kept{stamp, std::move(value), now});
  }

  Options options_{};
  std::mutex lock_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace tarvo::files

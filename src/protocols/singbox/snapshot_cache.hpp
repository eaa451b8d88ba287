#pragma once
// The short-lived caches of the live sing-box readers (connection snapshot, statistics reply,
// access-log map). A value is an immutable object shared by every reader while it is fresh; a
// refresh takes the refresh lock, tests freshness again and holds the lock across the fetch, so
// at most one fetch runs at a time and callers that waited take the value just fetched.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/timeutil.hpp"

namespace tarvo::singbox {

template <class T>
class RefreshCache {
 public:
  using Ptr = std::shared_ptr<const T>;
  // Whether a stored value may be served while fresh (a stored "null" reply is not).
  using Usable = std::function<bool(const T&)>;

  explicit RefreshCache(double ttl_seconds, Usable usable = {})
      : ttl_(ttl_seconds), usable_(std::move(usable)) {}

  // The fresh value, else the result of fetch(). fetch runs under the refresh lock; a value it
  // returns is stored with the time read just before it started; nullptr (a failure that is not
  // kept) and an exception leave the stored value as it was. An exception reaches the caller.
  Ptr get(const std::function<Ptr()>& fetch) {
    if (Ptr hit = fresh(timeutil::now())) return hit;
    std::lock_guard refresh(refresh_mutex_);
    double started = timeutil::now();
    if (Ptr hit = fresh(started)) return hit;
    Ptr value = fetch();
    if (value) {
      std::lock_guard lock(data_mutex_);
      data_ = value;
      ts_ = started;
    }
    return value;
  }

  // The stored value, fresh or not (nullptr before the first store).
  Ptr stored() const {
    std::lock_guard lock(data_mutex_);
    return data_;
  }

  // Tests: back to the empty start.
  void reset() {
    std::lock_guard lock(data_mutex_);
    data_.reset();
    ts_ = 0;
  }

 private:
  Ptr fresh(double now) const {
    std::lock_guard lock(data_mutex_);
    if (!data_ || (usable_ && !usable_(*data_))) return nullptr;
    return now - ts_ < ttl_ ? data_ : nullptr;
  }

  const double ttl_;
  const Usable usable_;
  mutable std::mutex data_mutex_;  // guards data_ and ts_, held only for a copy
  std::mutex refresh_mutex_;       // held across a fetch
  Ptr data_;
  double ts_ = 0;
};

}  // namespace tarvo::singbox

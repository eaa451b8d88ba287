#pragma once
// The memory the panel freed during a busy spell, given back to the system once the server is at
// rest: glibc keeps what the worker threads' heaps freed in the middle of them (the large pages
// a burst of requests rendered on every worker) until it is asked for it.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/processors.hpp"

namespace tarvo::app {

// The allocator's settings of the panel process, set first thing in main (and by the benchmarks
// that measure its work, so that they pay what the panel pays).
inline void tune_allocator() {
  // Blocks of 128 KiB and more keep mappings of their own, and memory freed at the top of a heap
  // goes back to the system once 128 KiB are free there. glibc would otherwise raise both
  // thresholds with each large block it frees, so that after a burst of large pages rendered on
  // every worker thread the panel would keep that memory for good.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // And a heap grows by what it needs, not 128 KiB more: with a heap per busy thread, the
  // padding alone would keep megabytes that the trim at rest cannot give back.
  mallopt(M_TOP_PAD, 0);
  // At most two heaps per processor the process may run on. glibc gives a thread that finds
  // every heap busy one of its own, up to eight per processor of the machine: after a burst over
  // a thousand connections some seventy heaps each keep a few live blocks scattered over pages
  // that no trim can give back. Two per usable processor serve the same burst as fast (and keep
  // about a quarter less of it at rest).
  mallopt(M_ARENA_MAX, static_cast<int>(2 * processors::usable()));
}

class FreeMemoryKeeper {
 public:
  // `later`: how long after a rest the heaps are trimmed again, once what is closed a while
  // after the last request (the database's idle connections) is freed too.
  explicit FreeMemoryKeeper(std::chrono::milliseconds later);
  ~FreeMemoryKeeper();
  FreeMemoryKeeper(const FreeMemoryKeeper&) = delete;
  FreeMemoryKeeper& operator=(const FreeMemoryKeeper&) = delete;

  // The server is at rest (its last connection closed): the free pages of every heap go back
  // to the system at once on the keeper's thread (malloc_trim), and again `later`. Rests that
  // come while it waits are one.
  void at_rest();

 private:
  void run();

  const std::chrono::milliseconds later_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool rest_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvo::app

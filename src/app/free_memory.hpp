#pragma once
// The memory the panel freed during a busy spell, given back to the system once the server is at
// rest: glibc keeps what the worker threads' heaps freed in the middle of them (the large pages
// a burst of requests rendered on every worker) until it is asked for it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo::app {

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

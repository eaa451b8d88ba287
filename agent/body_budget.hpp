#pragma once
// The room for request bodies: the bodies of all requests in flight together stay within a
// fixed number of bytes, whether they are still arriving, waiting for a worker or being read by
// their command. A request takes its share before a byte of its body is read and gives it back
// when it ends; one that finds no room waits a short while for it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarvo::agent {

class BodyBudget {
 public:
  // total: the bytes that may be in flight at once; wait: how long a request waits for room;
  // max_waiting: how many may wait at once (each holds a worker thread), others are refused at
  // once.
  BodyBudget(std::uint64_t total, std::chrono::milliseconds wait, std::size_t max_waiting);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share of the budget, given back when it is destroyed.
  class Share {
   public:
    Share(BodyBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Share() { budget_.release(bytes_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    BodyBudget& budget_;
    std::uint64_t bytes_;
  };

  // A share of `bytes` (the whole budget at most), held until the last copy of the pointer is
  // dropped; nothing when no room came within the wait. The budget must outlive every share.
  std::shared_ptr<Share> reserve(std::uint64_t bytes);

 private:
  void release(std::uint64_t bytes);

  const std::uint64_t total_;
  const std::chrono::milliseconds wait_;
  const std::size_t max_waiting_;
  std::mutex lock_;  // guards used_ and waiting_
  std::condition_variable room_;
  std::uint64_t used_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace tarvo::agent

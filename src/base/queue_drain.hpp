#pragma once
// The runner of a queue of keys that each wait for one job (a node's catch-up, say): one runner
// at a time takes the whole queue as a batch, runs the batch's jobs a bounded number at once, and
// goes on until the queue is empty.
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/exec.hpp"

namespace tarvo::exec {

// Takes what `queued` holds (under `lock`) in batches, running `job` for each key of a batch with
// at most `limit` at once (run_bounded), until the queue is empty; then clears `running` under the
// lock and returns. The queuer sets `running` when it starts such a runner, so that one drains the
// queue at a time; a key queued again before its batch is taken runs once.
template <class Key>
void drain_queued(std::mutex& lock, std::set<Key>& queued, bool& running, std::size_t limit,
                  const std::function<void(const Key&)>& job) {
  for (;;) {
    std::set<Key> batch;
    {
      std::lock_guard guard(lock);
      if (queued.empty()) {
        running = false;
        return;
      }
      batch.swap(queued);
    }
    std::vector<std::function<void()>> tasks;
    for (const Key& key : batch) tasks.emplace_back([&job, key] { job(key); });
    run_bounded(limit, std::move(tasks));
  }
}

}  // namespace tarvo::exec

#pragma once
// Threads kept for short jobs. A job handed here runs on a thread that an earlier job left idle,
// or on a new one when none is idle; a thread idle for kKeptThreadIdle ends, and no more than
// kKeptThreadsIdle wait at once. Work that starts a thread for each task or each node call
// (bounded runs, the tick's tasks) costs a hand-over instead of a thread's start, its stack's
// mapping and its unmapping, which makes the kernel interrupt every other core of the process.
//
// A job must leave its thread as it found it: what it puts in place for itself (deadlines,
// carried state, scopes of its own) it puts back before it returns. Caches a thread keeps
// (thread_local buffers, the last value seen) stay for the next job.
#include <chrono>
#include <cstddef>
#include <functional>

namespace tarvo::exec {

inline constexpr std::chrono::seconds kKeptThreadIdle{20};
inline constexpr std::size_t kKeptThreadsIdle = 128;

// Runs `job` on a kept thread; nobody joins it. The job object is destroyed on that thread
// right after it returns, before the thread takes another. It should catch its own errors: one
// that escapes is logged as "kept thread job failed" and the thread goes on. Throws
// std::system_error when no thread is idle and none can be started; the job has not run then.
void run_on_kept_thread(std::function<void()> job);

// Threads kept now: running a job or idle; and those idle with no job handed to them.
std::size_t kept_threads();
std::size_t idle_kept_threads();

}  // namespace tarvo::exec

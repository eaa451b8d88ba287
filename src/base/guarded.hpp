#pragma once
// The top of every worker thread and background job: an error there is written to the log as
// one line naming the job, and the process goes on with its next round.
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::exec {

// Runs fn; what it throws goes no further: "<job> <failed> [<type>: <what>]" (or "<job> <failed>:
// unknown exception") is logged instead.
void run_guarded(std::string_view job, const std::function<void()>& fn,
                 std::string_view failed = "failed") noexcept;

// Runs fn under run_guarded(job, ...) on a detached thread of its own. Throws std::system_error
// when no thread can be started; fn has not run then.
void start_detached(std::string job, std::function<void()> fn);

}  // namespace tarvo::exec

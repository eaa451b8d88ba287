#include "backup/job_scheduler.hpp"

#include <atomic>
#include <exception>

namespace tarvo::backup {
namespace {
std::atomic<JobScheduler*> installed{nullptr};
}

void set_job_scheduler(JobScheduler* scheduler) {
  installed.store(scheduler);
}

JobScheduler* job_scheduler() {
  return installed.load();
}

SchedulerPause::SchedulerPause() {
  try {
    JobScheduler* scheduler = job_scheduler();
    if (scheduler && scheduler->running()) {
      scheduler->pause();
      paused_ = scheduler;
    }
  } catch (const std::exception&) {
    paused_ = nullptr;
  }
}

SchedulerPause::~SchedulerPause() {
  if (!paused_) return;
  try {
    paused_->resume();
  } catch (const std::exception&) {
  }
}

}  // namespace tarvo::backup

#include "app/job_table.hpp"

namespace tarvo::app {

std::vector<PeriodicJob> periodic_jobs() {
  // The traffic tick, health checks, limits, reconciliation, backups and statistics join this
  // list with the subsystems that run them.
  return {};
}

void register_periodic_jobs(Scheduler& scheduler, JobQueue& queue,
                            const std::vector<PeriodicJob>& jobs) {
  for (const PeriodicJob& job : jobs) {
    std::function<void()> run = job.run;
    if (!job.queue_key.empty()) {
      run = [&queue, key = job.queue_key, body = job.run] { queue.submit(key, body); };
    }
    scheduler.add_job(job.id, std::move(run), job.every, /*replace_existing=*/true);
  }
}

}  // namespace tarvo::app

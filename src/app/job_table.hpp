#pragma once
// The periodic jobs of the panel, registered by the start-up in this order. A queued job's run
// only puts it on the job queue under its key; a direct job runs on the scheduler's thread.
#include <functional>
#include <string>
#include <vector>

#include "app/job_queue.hpp"
#include "app/scheduler.hpp"
#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"

namespace tarvo::app {

struct PeriodicJob {
  std::string id;
  std::function<void()> run;
  IntervalTrigger every;
  // Empty: a direct job; otherwise the job-queue key of a queued job.
  std::string queue_key{};
};

// The period of the Telegram backup job: the settings' telegram -> interval_hours when it is a
// positive number of hours (or its text), else 6, with a warning in the log when a stored value
// was refused.
double telegram_interval_hours(const pyjson::Json& settings);

// The period of the traffic and status reading (the queued tick job and the direct loop):
// PANEL_TRAFFIC_TICK_SECONDS when it is a number of at least one second, else 12 s, with a
// warning on the console when a set value was refused. A shorter period lets a trial or a test
// on real clients see sessions and their traffic sooner; a connection-limit strike still comes
// at most every 11 s.
double traffic_tick_seconds();

// The period of the sweep that takes held users off the servers: PANEL_HELD_SWEEP_SECONDS the
// same way, else 30 s. The page tests lengthen it, so that the users they set up held but still
// on stay so while the pages are looked at.
double held_sweep_seconds();

// The job table. Every subsystem with periodic work adds its rows here, in the table's order.
// `node_session` is the shared node-agent client; `live` the event channel of the panel pages
// (null: the jobs send no live events).
std::vector<PeriodicJob> periodic_jobs(db::Database& db, httpclient::Client& node_session,
                                       http::socketio::Server* live = nullptr);

// Adds every job of the table to the scheduler (replacing jobs of the same identifier).
void register_periodic_jobs(Scheduler& scheduler, JobQueue& queue,
                            const std::vector<PeriodicJob>& jobs);

// Runs the body of every job once, here, in the table's order, each under the guard of its
// scheduled runs: what one throws is logged as one line naming it, and the next one runs.
void run_each_job_once(const std::vector<PeriodicJob>& jobs);

}  // namespace tarvo::app

#pragma once
// Preparing a freshly added relay over SSH in six stages (the texts of
// ROUTING_RELAY_PROVISION_STAGES), each a command of its own with its own time limit: the login,
// haproxy installed when missing, the relay-side configuration written (and checked by haproxy
// when the relay has tunnels), the unit written and systemd reloaded, the unit enabled and
// restarted (stopped without tunnels), and the check that it runs. The browser polls the run's
// progress record; the relay row gets the outcome. No tunnel row and nothing on this server is
// touched, and no lock is taken.
#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::router {

// One relay's progress. status: "processing", "success" or "error"; stage: the stages completed
// (0 to total; a failure leaves it); total: the number of stages; message: the stage under way,
// else the outcome.
struct RelayProvisionRecord {
  std::string status;
  int stage = 0;
  int total = 0;
  std::string message;
  bool operator==(const RelayProvisionRecord&) const = default;
};

// ROUTING_RELAY_PROVISION_STATUS, by relay id, memory only: a copy of the relay's record, taken
// whole (never a stage with another step's message); nothing before the first run.
std::optional<RelayProvisionRecord> routing_relay_provision_record(int64_t relay_id);
// {status, stage, total, message}.
pyjson::Json routing_relay_provision_json(const RelayProvisionRecord& record);

// One run for the relay, on the caller's thread (minutes: 240 s of time limits in all), never
// inside a request. It first stores a new record (processing, stage 0, "Connecting via SSH...")
// in place of the relay's last one. The relay ends "active", "unreachable" (the login failed) or
// "error" (any other failure), with last_checked set once SSH was tried; an unknown relay is left
// alone. Any other failure (the database, say) ends the run with the record at "error",
// "Provisioning failed: <error>", the relay at "error" when it can still be written, and an error
// record with the failure in the log. Never throws.
void routing_relay_provision_worker(db::Database& db, const std::string& secret_key,
                                    int64_t relay_id);

}  // namespace tarvo::router

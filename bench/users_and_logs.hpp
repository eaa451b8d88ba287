#pragma once
// Users and their log entries for the restore benchmarks: users <prefix>0 ... with WireGuard
// addresses of their side's own ("live" or any other prefix), and log entries spread over them.
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"

namespace tarvo::bench {

inline void fill_users_and_logs(db::Database& database, const std::string& prefix, int users,
                                int logs) {
  core::create_all_tables(database);
  db::UnitOfWork uow(database);
  const db::DateTime t0{2025, 1, 1, 0, 0, 0, 0};
  std::vector<core::User> rows;
  rows.reserve(users);
  for (int i = 0; i < users; ++i) {
    core::User u;
    u.username = prefix + std::to_string(i);
    // Addresses of their own on each side (a backup of another server).
    u.wg1_ip = (prefix == "live" ? "10.1." : "10.2.") + std::to_string(i / 256) + "." +
               std::to_string(i % 256);
    rows.push_back(std::move(u));
  }
  core::users().insert_many(uow, rows);
  std::vector<core::UserLog> entries;
  entries.reserve(logs);
  for (int i = 0; i < logs; ++i) {
    core::UserLog log;
    log.username = prefix + std::to_string(i % users);
    log.action_type = i % 3 == 0 ? "create" : "edit";
    log.details = "entry " + std::to_string(i);
    log.performed_by = "admin";
    log.created_at = timeutil::add_seconds(t0, i);
    entries.push_back(std::move(log));
  }
  core::user_logs().insert_many(uow, entries);
  uow.commit();
}

}  // namespace tarvo::bench

#pragma once
// The staging database of a restore: the backup's database loaded beside the live one (or its
// SQLite file opened where it was extracted), brought up to the current schema and read back
// before anything live changes. The restore worker reaches these steps through StagingSteps, so
// it can be run against other steps in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

// A staged backup database. The caller that holds it releases it with dispose_staging.
struct PreparedStaging {
  std::shared_ptr<db::Database> engine;          // null until opened, and again once released
  std::optional<std::string> db_name;            // the PostgreSQL staging database, or nothing
  bool pg_dump = false;                          // the backup's database came as a PostgreSQL dump
  pyjson::Json report = pyjson::Json::object();  // the schema alignment report
};

// One failed read of the staging database, noted by the database merge.
struct StagingFailure {
  std::string label;
  std::string error;
};

// The staging steps.
struct StagingSteps {
  // (extract_dir, live_db_user, live_db_pass): the prepared record; nothing when the extracted
  // tree holds no database artifact; throws with the operator's reason otherwise (having
  // released its own record).
  std::function<std::shared_ptr<PreparedStaging>(const std::string&, const std::string&,
                                                 const std::string&)>
      prepare;
  // Releases a record (closes its engine, drops its staging database); null is nothing. Safe to
  // call more than once; never throws.
  std::function<void(const std::shared_ptr<PreparedStaging>&)> dispose;
  // (staging, failures, label, error): notes one failed read.
  std::function<void(db::UnitOfWork&, std::vector<StagingFailure>&, const std::string&,
                     const std::exception&)>
      note_failure;
};

// The panel's own staging steps.
StagingSteps default_staging_steps();

}  // namespace tarvo::backup

// The merge driver: the mode decision, the staging session with its indexes, the table steps in
// their order inside one live transaction, the one commit, the sequence reset and the summary.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/users.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/log.hpp"
#include "core/model/users.hpp"
#include "db/reset_sequences.hpp"

namespace tarvo::backup {
namespace {

constexpr size_t kWarningsKept = 100;

const char* const kStagingIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_staging_user_logs_username ON user_logs (username);",
    "CREATE INDEX IF NOT EXISTS idx_staging_user_logs_created_at ON user_logs (created_at);",
    "CREATE INDEX IF NOT EXISTS idx_staging_sub_admin_logs_username ON sub_admin_logs "
    "(sub_admin_username);",
    "CREATE INDEX IF NOT EXISTS idx_staging_sub_admin_logs_created_at ON sub_admin_logs "
    "(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_staging_tickets_username ON tickets (username);",
    "CREATE INDEX IF NOT EXISTS idx_staging_ticket_replies_ticket_id ON ticket_replies "
    "(ticket_id);",
};

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

size_t list_size(const pyjson::Json& report, const char* key) {
  if (!report.is_object()) return 0;
  auto it = report.find(key);
  return it != report.end() && it->is_array() ? it->size() : 0;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The live mode from the number of live users; the fall-back to "insert" when they cannot be
// counted rolls the live transaction back first, so PostgreSQL does not refuse every later
// statement of the aborted transaction.
std::string decide_mode(db::UnitOfWork& live, pyjson::Json& summary, bool replace_existing) {
  try {
    const int64_t user_count = core::users().count(live);
    std::string mode = user_count == 0 ? "insert" : replace_existing ? "replace" : "merge";
    summary["mode"] = mode;
    log::info("Restore mode: {} (target has {} users)", upper(mode), user_count);
    return mode;
  } catch (const std::exception& e) {
    log::warning("Could not detect target state, defaulting to INSERT: {}", e.what());
    try {
      live.rollback();
    } catch (const std::exception&) {
    }
    summary["mode"] = "insert (fallback)";
    return "insert";
  }
}

void create_staging_indexes(db::Database& staging) {
  try {
    db::UnitOfWork uow(staging);
    for (const char* sql : kStagingIndexes) db::execute(uow, sql);
    uow.commit();
  } catch (const std::exception& e) {
    log::warning("Could not create staging indexes: {}", e.what());
  }
}

}  // namespace

pyjson::Json merge_restore_database(db::Database& live_db, const std::string& extract_dir,
                                    const std::string& live_db_user,
                                    const std::string& live_db_pass,
                                    std::shared_ptr<PreparedStaging> prepared,
                                    bool replace_existing, const StagingSteps& staging_steps,
                                    const std::vector<MergeStep>& steps) {
  auto dispose = [&] {
    if (staging_steps.dispose) staging_steps.dispose(prepared);
  };
  const std::string instance_dir = extract_dir + "/root/instance";
  const std::string sqlite_path = instance_dir + "/users.db";
  const std::string pg_dump_path = instance_dir + "/postgres_dump.sql";
  if (!exists(sqlite_path) && !exists(pg_dump_path)) {
    dispose();
    return merge_summary_template();
  }

  db::UnitOfWork live(live_db);
  std::unique_ptr<db::UnitOfWork> staging;
  try {
    live.begin_write();
    pyjson::Json summary = merge_summary_template();
    const std::string mode = decide_mode(live, summary, replace_existing);
    if (!live.in_transaction()) live.begin_write();

    if (!prepared) {
      if (!staging_steps.prepare) throw std::logic_error("the restore has no staging step");
      prepared = staging_steps.prepare(extract_dir, live_db_user, live_db_pass);
      if (!prepared) {
        throw std::runtime_error("Restore aborted before changing anything: no database found");
      }
    }
    if (!prepared->engine) throw std::logic_error("the staging record has no open database");
    summary["schema_columns_added"] = list_size(prepared->report, "columns_added");
    summary["schema_tables_added"] = list_size(prepared->report, "tables_created");

    staging = std::make_unique<db::UnitOfWork>(*prepared->engine);
    // The merge takes rows whole: one it cannot read stops it, never goes missing.
    staging->read_every_row();
    live.read_every_row();
    if (exists(pg_dump_path)) create_staging_indexes(*prepared->engine);

    MergeContext ctx(live, *staging);
    ctx.summary = std::move(summary);
    ctx.mode = mode;
    ctx.note_failure = staging_steps.note_failure;
    for (const MergeStep& step : steps) step(ctx);

    live.commit();
    staging->release();
    merge_restored_wg1_peers(extract_dir, ctx.restored_wg1);
    try {
      // Live writers may be taking ids meanwhile: no sequence goes back.
      db::reset_sequences_safe(live_db, true);
      raise_live_sequences(live_db, prepared->sequences);
    } catch (const std::exception& e) {
      log::warning("Post-restore sequence reset failed: {}", e.what());
    }
    if (!ctx.staging_failures.empty()) {
      pyjson::Json labels = pyjson::Json::array();
      for (const auto& failure : ctx.staging_failures) labels.push_back(failure.label);
      ctx.summary["staging_read_failures"] = labels;
    }
    if (!ctx.restore_warnings.empty()) {
      pyjson::Json kept = pyjson::Json::array();
      const size_t n = std::min(kWarningsKept, ctx.restore_warnings.size());
      for (size_t i = 0; i < n; ++i) {
        kept.push_back(ctx.restore_warnings[i]);
        log::warning("Restore: {}", ctx.restore_warnings[i]);
      }
      ctx.summary["warnings"] = kept;
    }
    staging.reset();
    dispose();
    return ctx.summary;
  } catch (...) {
    try {
      live.rollback();
    } catch (const std::exception&) {
    }
    try {
      if (staging) staging->release();
    } catch (const std::exception&) {
    }
    staging.reset();
    dispose();
    throw;
  }
}

}  // namespace tarvo::backup

/*
 * Builds a staging and a live database for each test, opens one unit of work on each and ties both
 * to a MergeContext. A test writes its rows through staging() and live(), commits the staging side
 * with staged(), runs merge code on ctx(), and reads the outcome from live(), counter() or
 * log_text(). begin() starts another merge over the same data, while fresh() starts over with
 * empty databases. Teardown goes from the context back to the databases, since each layer refers
 * to the one below it.
 */
#pragma once
// A live and a staging database with the panel's full schema, each on a chosen engine, and a
// merge context over them. PostgreSQL pairs are skipped when TARVO_TEST_PG is not set.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backup/restore_merge.hpp"
#include "base/log.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"
#include "support/pg_database.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

// (staging engine, live engine)
using EnginePair = std::pair<db::Engine, db::Engine>;

// The test parameter picks the engines, staging first and live second.
class MergePairTest : public ::testing::TestWithParam<EnginePair> {
 protected:
  void SetUp() override {
    bool pg = GetParam().first == db::Engine::postgres || GetParam().second == db::Engine::postgres;
    // GTEST_SKIP returns from SetUp before anything is opened. TearDown still runs, and close()
    // then just resets null pointers.
    if (pg && PgDatabase::server_from_env().empty()) {
      GTEST_SKIP() << "TARVO_TEST_PG is not set (run ./scripts/test)";
    }
    log::setup_panel_log(root_.path("/panel.log"));
    fresh();
  }
  void TearDown() override {
    close();
    log::reset_for_tests();
  }

  // New, empty live and staging databases (for cases run one after another in one test).
  void fresh() {
    close();
    // close() does not delete SQLite files, so a new number gives new names: staging1.db and
    // live1.db on the first call, staging2.db and live2.db on the next. With the old names the old
    // rows would come back.
    ++generation_;
    staging_db_ = open("staging", GetParam().first, staging_pg_);
    live_db_ = open("live", GetParam().second, live_pg_);
    // The tables must exist before begin() opens the units of work that tests use.
    core::create_all_tables(*staging_db_);
    core::create_all_tables(*live_db_);
    begin();
  }

  // A fresh merge context in `mode` (the live writes so far committed first).
  void begin(const std::string& mode = "merge") {
    // Null right after close(), so fresh() commits nothing here. Staging writes are not committed
    // by this method; call staged() first to keep them.
    if (live_) live_->commit();
    // The context was built on the two units of work, so it goes before they are replaced.
    ctx_.reset();
    // make_unique runs before the assignment, so the old and the new unit of work exist side by
    // side for a moment.
    staging_ = std::make_unique<db::UnitOfWork>(*staging_db_);
    live_ = std::make_unique<db::UnitOfWork>(*live_db_);
    // Live comes first here, the reverse of the order in EnginePair.
    ctx_ = std::make_unique<backup::MergeContext>(*live_, *staging_);
    ctx_->summary = backup::merge_summary_template();
    ctx_->mode = mode;
  }
  // Commits what was written to the staging database.
  void staged() { staging_->commit(); }

  db::UnitOfWork& live() { return *live_; }
  db::UnitOfWork& staging() { return *staging_; }
  backup::MergeContext& ctx() { return *ctx_; }
  // -1 marks a key that the summary lacks, which a plain 0 would hide.
  int64_t counter(const std::string& key) { return ctx_->summary.value(key, int64_t{-1}); }
  std::string log_text() const { return root_.read("/panel.log"); }

 private:
  // Undoes the setup in reverse: context, units of work, databases, and last the PostgreSQL
  // databases they were connected to.
  void close() {
    ctx_.reset();
    staging_.reset();
    live_.reset();
    staging_db_.reset();
    live_db_.reset();
    staging_pg_.reset();
    live_pg_.reset();
  }

  // `pg` is filled for PostgreSQL alone and then owns the database behind the returned object; for
  // SQLite it stays null.
  std::unique_ptr<db::Database> open(const std::string& name, db::Engine engine,
                                     std::unique_ptr<PgDatabase>& pg) {
    db::Options o;
    o.engine = engine;
    if (engine == db::Engine::postgres) {
      pg = std::make_unique<PgDatabase>(PgDatabase::server_from_env());
      o.pg = db::pg_params_of(pg->conninfo());
      o.pool_size = 2;
      o.max_overflow = 2;
    } else {
      std::filesystem::create_directories(root_.path("/root/instance"));
      o.sqlite_path = root_.path("/root/instance/" + name + std::to_string(generation_) + ".db");
    }
    return std::make_unique<db::Database>(o);
  }

  // Declared first and therefore destroyed last, after the members whose SQLite files lie inside
  // it.
  TempRoot root_;
  int generation_ = 0;
  std::unique_ptr<PgDatabase> staging_pg_, live_pg_;
  std::unique_ptr<db::Database> staging_db_, live_db_;
  std::unique_ptr<db::UnitOfWork> staging_, live_;
  std::unique_ptr<backup::MergeContext> ctx_;
};

// Turns the pair into a readable test suffix: (sqlite, postgres) gives sqlite_into_postgres. Each
// of the four pairs needs its own name, as GoogleTest rejects duplicates.
inline std::string engine_pair_name(const ::testing::TestParamInfo<EnginePair>& info) {
  auto name = [](db::Engine e) { return e == db::Engine::sqlite ? "sqlite" : "postgres"; };
  return std::string(name(info.param.first)) + "_into_" + name(info.param.second);
}

}  // namespace tarvo::testing

// Runs every TEST_P of `fixture` on the four (staging, live) engine pairs.
#define TARVO_ON_ENGINE_PAIRS(fixture)                                                            \
  INSTANTIATE_TEST_SUITE_P(                                                                       \
      EnginePairs, fixture,                                                                       \
      ::testing::Values(                                                                          \
          ::tarvo::testing::EnginePair{::tarvo::db::Engine::sqlite, ::tarvo::db::Engine::sqlite}, \
          ::tarvo::testing::EnginePair{::tarvo::db::Engine::sqlite,                               \
                                       ::tarvo::db::Engine::postgres},                            \
          ::tarvo::testing::EnginePair{::tarvo::db::Engine::postgres,                             \
                                       ::tarvo::db::Engine::sqlite},                              \
          ::tarvo::testing::EnginePair{::tarvo::db::Engine::postgres,                             \
                                       ::tarvo::db::Engine::postgres}),                           \
      ::tarvo::testing::engine_pair_name)

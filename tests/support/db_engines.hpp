#pragma once
// Tests that run once on each engine: a fresh SQLite file under a temporary root, and a fresh
// PostgreSQL database on the cluster of scripts/test (skipped when TARVO_TEST_PG is unset).
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/pg_database.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

class EngineTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // 2024-03-20 12:00:00.25 in Tehran (08:30:00.25 UTC).
  static constexpr double kTestEpoch = 1710923400.25;

  void SetUp() override;
  // Also puts the system clock back.
  void TearDown() override;
  // The process time zone, and the manual clock at kTestEpoch.
  void use_test_clock();
  // Runs a write in a unit of work of its own; false when the database refused it.
  bool accepted(const std::function<void(db::UnitOfWork&)>& write);
  // A loopback address of this test case alone (cases and engines run in parallel): in
  // 127.0.<sqlite_octet>.x or 127.0.<postgres_octet>.x by engine, chosen by the case's position
  // in its suite, with `slots` neighbouring addresses (k = 0 .. slots - 1) for the case.
  std::string case_address(int sqlite_octet, int postgres_octet, int k = 0, int slots = 3) const;
  db::Database& database() { return *db_; }
  db::Engine engine() const { return GetParam(); }
  TempRoot& root() { return root_; }

 private:
  TempRoot root_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<db::Database> db_;
};

std::string engine_name(const ::testing::TestParamInfo<db::Engine>& info);

}  // namespace tarvo::testing

// Runs every TEST_P of `fixture` on both engines.
#define TARVO_ON_BOTH_ENGINES(fixture)                                               \
  INSTANTIATE_TEST_SUITE_P(                                                          \
      Engines, fixture,                                                              \
      ::testing::Values(::tarvo::db::Engine::sqlite, ::tarvo::db::Engine::postgres), \
      ::tarvo::testing::engine_name)

#include "support/db_engines.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/timeutil.hpp"

namespace tarvo::testing {

db::PgParams pg_params_of(const std::string& conninfo) {
  return db::pg_params_of(conninfo);
}

void EngineTest::SetUp() {
  db::Options o;
  o.engine = GetParam();
  if (o.engine == db::Engine::postgres) {
    std::string server = PgDatabase::server_from_env();
    if (server.empty()) GTEST_SKIP() << "TARVO_TEST_PG is not set (run ./scripts/test)";
    pg_ = std::make_unique<PgDatabase>(server);
    o.pg = db::pg_params_of(pg_->conninfo());
    o.pool_size = 4;
    o.max_overflow = 4;
  } else {
    std::filesystem::create_directories(root_.path("/root/instance"));
    o.sqlite_path = root_.path("/root/instance/users.db");
  }
  db_ = std::make_unique<db::Database>(o);
}

void EngineTest::TearDown() {
  timeutil::use_system_clock();
  db_.reset();  // its pooled connections go before the database is dropped
  pg_.reset();
}

void EngineTest::use_test_clock() {
  timeutil::set_process_timezone();
  timeutil::use_manual_clock(kTestEpoch);
}

bool EngineTest::accepted(const std::function<void(db::UnitOfWork&)>& write) {
  db::UnitOfWork uow(database());
  try {
    write(uow);
    uow.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string EngineTest::case_address(int sqlite_octet, int postgres_octet, int k, int slots) const {
  // The case's position in its suite: distinct for every case of the suite, whatever its line.
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
  int index = 0;
  for (int i = 0; i < suite->total_test_count(); ++i) {
    if (suite->GetTestInfo(i) == current) index = i;
  }
  int host = 1 + index * slots + k;
  if (host > 254) throw std::logic_error("too many test cases for one loopback range");
  int octet = engine() == db::Engine::sqlite ? sqlite_octet : postgres_octet;
  return "127.0." + std::to_string(octet) + "." + std::to_string(host);
}

std::string engine_name(const ::testing::TestParamInfo<db::Engine>& info) {
  return info.param == db::Engine::sqlite ? "sqlite" : "postgres";
}

}  // namespace tarvo::testing

#include "support/db_engines.hpp"

#include <filesystem>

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
  int line = ::testing::UnitTest::GetInstance()->current_test_info()->line();
  int octet = engine() == db::Engine::sqlite ? sqlite_octet : postgres_octet;
  return "127.0." + std::to_string(octet) + "." +
         std::to_string(1 + (line % (250 / slots)) * slots + k);
}

std::string engine_name(const ::testing::TestParamInfo<db::Engine>& info) {
  return info.param == db::Engine::sqlite ? "sqlite" : "postgres";
}

}  // namespace tarvo::testing

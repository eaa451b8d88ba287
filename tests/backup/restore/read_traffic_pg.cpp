// What the traffic reading before a restore counted, kept by the counters the merge wrote over.
#include "backup/restore/read_traffic.hpp"

#include <gtest/gtest.h>

#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::backup {
namespace {

class KeepReadTraffic : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    db::create_all(database(), core::user_tables());
  }
  void add_user(const std::string& name, int64_t download, int64_t upload) {
    db::UnitOfWork uow(database());
    core::User user;
    user.username = name;
    user.download_bytes = download;
    user.upload_bytes = upload;
    core::users().insert(uow, user);
    uow.commit();
  }
  std::pair<int64_t, int64_t> counters(const std::string& name) {
    db::UnitOfWork uow(database());
    core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", name}});
    return {row.download_bytes.value_or(0), row.upload_bytes.value_or(0)};
  }
};

TEST_P(KeepReadTraffic, OnlyCountersWrittenOverGetTheReadingBack) {
  // The reading left alice at 9 MB / 1 MB and bob at 5 MB / 2 MB; the merge then wrote the
  // backup's 3 MB / 0.5 MB over alice, left bob alone, and carol is no longer there.
  add_user("alice", 3000000, 500000);
  add_user("bob", 5000000, 2000000);
  TrafficReading reading = {{"alice", {6000000, 400000, 9000000, 1000000}},
                            {"bob", {4000000, 100000, 5000000, 2000000}},
                            {"carol", {700, 800, 700, 800}}};
  keep_read_traffic(database(), reading);
  EXPECT_EQ(counters("alice"), std::make_pair(int64_t{9000000}, int64_t{900000}));
  EXPECT_EQ(counters("bob"), std::make_pair(int64_t{5000000}, int64_t{2000000}));
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::users().count(uow), 2);
}

TARVO_ON_BOTH_ENGINES(KeepReadTraffic);

}  // namespace
}  // namespace tarvo::backup

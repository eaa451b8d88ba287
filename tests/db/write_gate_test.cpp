// The database's write gate on a real SQLite file: while a step holds it shut, every way a unit
// of work writes is refused and nothing of it lands in the file, reads go on, the step's own
// thread (and the bounded runs it starts) passes it unless another step holds it too, and a
// request's watch learns of a refusal that the code meeting it caught.
#include "db/write_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/exec.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "support/temp_root.hpp"

namespace tarvo::db {
namespace {

class WriteGateTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    testing::TempRootTest::SetUp();
    std::filesystem::create_directories(root_.path("/root/instance"));
    Options o;
    o.sqlite_path = root_.path("/root/instance/users.db");
    db_ = std::make_unique<Database>(o);
    UnitOfWork uow(*db_);
    execute(uow, "CREATE TABLE item (name TEXT)");
    execute(uow, "INSERT INTO item (name) VALUES ('before')");
    uow.commit();
  }
  void add(const std::string& name) {
    UnitOfWork uow(*db_);
    execute(uow, "INSERT INTO item (name) VALUES (:n)", {{"n", name}});
    uow.commit();
  }
  std::string names() {
    UnitOfWork uow(*db_);
    std::string out;
    for (const Row& row : query(uow, "SELECT name FROM item ORDER BY rowid")) {
      out += (out.empty() ? "" : ",") + row["name"].value_or("<null>");
    }
    return out;
  }
  // The error text of `write` on another thread, "" when it wrote.
  static std::string elsewhere(const std::function<void()>& write) {
    std::string error;
    std::thread([&] {
      try {
        write();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }).join();
    return error;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(WriteGateTest, AShutGateRefusesEveryWriteAndLetsReadsThrough) {
  // A unit that wrote before the gate shut is refused at its commit.
  auto early = std::make_unique<UnitOfWork>(*db_);
  execute(*early, "INSERT INTO item (name) VALUES ('begun before')");
  {
    WriteHold hold;
    EXPECT_TRUE(writes_refused());
    const std::vector<std::pair<const char*, std::function<void(UnitOfWork&)>>> writes = {
        {"statement", [](UnitOfWork& u) { execute(u, "INSERT INTO item (name) VALUES ('x')"); }},
        {"write query",
         [](UnitOfWork& u) { query(u, "UPDATE item SET name = 'y' RETURNING name"); }},
        {"write transaction", [](UnitOfWork& u) { u.begin_write(); }},
        {"write connection", [](UnitOfWork& u) { u.write_sql(); }},
    };
    for (const auto& [what, write] : writes) {
      UnitOfWork uow(*db_);
      EXPECT_THROW(write(uow), WritesRefused) << what;
    }
    EXPECT_THROW(early->commit(), WritesRefused);
    early.reset();
    EXPECT_EQ(names(), "before");  // a read answers
  }
  // Open again, for every thread; the refused commit rolled back.
  EXPECT_FALSE(writes_refused());
  add("after");
  EXPECT_EQ(elsewhere([&] { add("another thread"); }), "");
  EXPECT_EQ(names(), "before,after,another thread");
}

TEST_F(WriteGateTest, TheStepsOwnWorkPassesItsClosureOnly) {
  WriteHold hold;
  {
    WritePass pass(hold);
    EXPECT_FALSE(writes_refused());
    add("by the step");
    // The workers of a bounded run do the step's work.
    std::vector<exec::TaskReport> reports =
        exec::run_bounded(1, {[&] { add("worker 1"); }, [&] { add("worker 2"); }});
    for (const exec::TaskReport& report : reports) EXPECT_EQ(report.error, "");
    // Any other thread is refused.
    EXPECT_EQ(elsewhere([&] { add("panel"); }), WRITES_REFUSED_MESSAGE);
    {
      // A second step holds it too: not even the first passes.
      WriteHold other;
      EXPECT_THROW(add("while two"), WritesRefused);
    }
    add("step again");
  }
  // The pass ended with its scope.
  EXPECT_THROW(add("after the pass"), WritesRefused);
  EXPECT_EQ(names(), "before,by the step,worker 1,worker 2,step again");
}

TEST_F(WriteGateTest, AWatchLearnsOfARefusalEvenWhenItWasCaught) {
  RefusalWatch watch;
  add("open");
  EXPECT_FALSE(RefusalWatch::refused());
  WriteHold hold;
  try {
    add("shut");
  } catch (const WritesRefused&) {
  }
  EXPECT_TRUE(RefusalWatch::refused());
  {
    // A watch of its own, for work whose refusal comes from the workers of a bounded run.
    RefusalWatch inner;
    EXPECT_FALSE(RefusalWatch::refused());
    exec::run_bounded(1, {[&] { add("worker"); }});
    EXPECT_TRUE(RefusalWatch::refused());
  }
  EXPECT_EQ(names(), "before,open");
}

}  // namespace
}  // namespace tarvo::db

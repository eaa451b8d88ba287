// The database's write gate on a real SQLite file: while a step holds it shut, every way a unit
// of work writes is refused and nothing of it lands in the file, reads go on, the step's own
// thread (and the bounded runs it starts) passes it unless another step holds it too, a
// request's watch learns of a refusal that the code meeting it caught, and a request that began
// writing before the closure ends before the step's snapshot.
#include "db/write_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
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
  WriteHold hold(Step::restore);
  {
    RefusalWatch watch;
    EXPECT_FALSE(RefusalWatch::refused());
    try {
      add("shut");
    } catch (const WritesRefused& e) {
      EXPECT_EQ(e.what(), std::string(WRITES_REFUSED_RESTORE_MESSAGE));
    }
    EXPECT_TRUE(RefusalWatch::refused());
    EXPECT_EQ(RefusalWatch::refusal_text(), WRITES_REFUSED_RESTORE_MESSAGE);
    {
      // A watch of its own, for work whose refusal comes from the workers of a bounded run.
      RefusalWatch inner;
      EXPECT_FALSE(RefusalWatch::refused());
      exec::run_bounded(1, {[&] { add("worker"); }});
      EXPECT_TRUE(RefusalWatch::refused());
    }
  }
  EXPECT_EQ(writes_refused_message(), WRITES_REFUSED_RESTORE_MESSAGE);
  EXPECT_EQ(names(), "before");
}

// One request's handling is one write: when the gate shuts before its first write, all of it is
// refused; when it shuts between two of its commits, the request goes on and the closure waits
// for its end, so the step's snapshot holds all of it.
TEST_F(WriteGateTest, AClosureMeetsARequestWhole) {
  enum class Closes { before_the_first_commit, between_the_commits };
  for (Closes closes : {Closes::before_the_first_commit, Closes::between_the_commits}) {
    SCOPED_TRACE(static_cast<int>(closes));
    std::promise<void> first_done, hold_waits;
    std::string error;
    bool hold_made_before_end = false;
    std::atomic<bool> request_ended{false};
    std::unique_ptr<WriteHold> early;
    if (closes == Closes::before_the_first_commit) early = std::make_unique<WriteHold>();
    std::thread request([&] {
      RefusalWatch watch;
      try {
        add("first");
        first_done.set_value();
        hold_waits.get_future().wait();
        add("second");
      } catch (const std::exception& e) {
        error = e.what();
        first_done.set_value();
      }
      EXPECT_EQ(RefusalWatch::refused(), !error.empty());
      request_ended = true;
    });
    first_done.get_future().wait();
    std::thread step;
    if (closes == Closes::between_the_commits) {
      step = std::thread([&] {
        WriteHold hold;
        hold_made_before_end = !request_ended;
        // From the snapshot on, any other writer is refused.
        EXPECT_EQ(elsewhere([&] { add("late"); }), WRITES_REFUSED_MESSAGE);
      });
      // The gate is shut for everyone but the request while the step waits for it.
      for (int i = 0; i < 6000 && !writes_refused(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(writes_refused());
      EXPECT_EQ(elsewhere([&] { add("refused"); }), WRITES_REFUSED_MESSAGE);
      hold_waits.set_value();
      step.join();
      EXPECT_FALSE(hold_made_before_end);
    }
    request.join();
    early.reset();
    if (closes == Closes::before_the_first_commit) {
      EXPECT_EQ(error, WRITES_REFUSED_MESSAGE);
      EXPECT_EQ(names(), "before");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(names(), "before,first,second");
    }
    UnitOfWork uow(*db_);
    execute(uow, "DELETE FROM item WHERE name <> 'before'");
    uow.commit();
  }
}

TEST_F(WriteGateTest, AClosureGivesUpOnARequestThatDoesNotEndAndOpensAgain) {
  std::promise<void> wrote, finish;
  std::thread request([&] {
    RefusalWatch watch;
    add("long request");
    wrote.set_value();
    finish.get_future().wait();
  });
  wrote.get_future().wait();
  EXPECT_THROW(WriteHold(Step::migration, 0.2), WritersBusy);
  EXPECT_FALSE(writes_refused());
  add("after");
  finish.set_value();
  request.join();
  WriteHold now(Step::migration, 0.2);  // nobody writes: made at once
  EXPECT_TRUE(writes_refused());
}

}  // namespace
}  // namespace tarvo::db

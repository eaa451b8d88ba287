// The opening of the tick's database work on both engines: the users to process and their
// rows (in chunks, any number of them), the sub-admins, the state of deleted users, and the
// head's row changes written as the columns the tick set.
#include "users/traffic/user_prepare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "tick_fixture.hpp"
#include "users/sub_admin_rows.hpp"
#include "users/traffic/tick_commit.hpp"
#include "users/traffic/user_activity.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;

// Runs the opening of a traffic tick against real tables on each engine. A case commits its users,
// sets the traffic state, then calls prepare_tick_users or load_users_named in a unit of work and
// checks the context, the state and the rows that come out. The traffic state is not part of the
// fixture but shared through set_traffic_state and traffic_state, so it is emptied before and
// after each case. The last case carries on through begin_user and commit_tick_changes to see what
// reaches the table.
class TickUsers : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one checks for itself before it
    // touches the database.
    if (IsSkipped()) return;
    // Cases compare ctx.current_time with now_local() for equality, which on a running clock would
    // be down to luck.
    use_test_clock();
    set_traffic_state(Json::object());
    db::create_all(database(), core::user_tables());
  }
  void TearDown() override {
    set_traffic_state(Json::object());
    EngineTest::TearDown();
  }
  core::User add_user(const std::string& name, std::optional<int64_t> owner = std::nullopt) {
    core::User row;
    row.username = name;
    row.sub_admin_id = owner;
    // Committed in a unit of its own, so the unit a case opens later sees the row.
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    return row;
  }
  // Users "u<first>" to "u<first + count - 1>", stored in that order or the reverse, in one
  // statement.
  void add_numbered_users(int64_t first, int64_t count, bool reversed) {
    // With count 3, :last is 2: the forward walk gives 0, 1, 2 and the reversed one 2, 1, 0. The
    // count must be at least 1, since the first SELECT gives its row whatever :last is. The cast
    // is there because PostgreSQL has no integer type to infer for a bare parameter in a SELECT
    // list.
    const std::string walk = reversed ? "SELECT CAST(:last AS INTEGER) UNION ALL SELECT i - 1 FROM "
                                        "n WHERE i > 0"
                                      : "SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :last";
    // ASSERT_TRUE returns from this helper alone: it needs the void return type, and the calling
    // case goes on after a failure.
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "INSERT INTO \"user\" (username, enable_openvpn, enable_l2tp, enable_cisco, "
                  "enable_wg1, enable_singbox) WITH RECURSIVE n(i) AS (" +
                      walk +
                      ") SELECT 'u' || CAST(:first + i AS TEXT), TRUE, FALSE, FALSE, FALSE, FALSE "
                      "FROM n",
                  {{"last", count - 1}, {"first", first}});
    }));
  }
  int64_t add_sub_admin(const std::string& name) {
    return users::testing::store_sub_admin(database(), name).id;
  }
  // Reads through a new unit, so it shows what was committed. The result is dereferenced
  // unchecked: the user must exist.
  core::User stored(const std::string& name) {
    db::UnitOfWork uow(database());
    return *core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  // One cache for the whole case: merged() and begin_user() have to be given the same one.
  SessionActivityCache cache;
};

// The names of the loaded rows, sorted.
std::vector<std::string> loaded_names(const TickContext& ctx) {
  std::vector<std::string> names;
  for (const TickUser& user : ctx.user_objs) names.push_back(user.username);
  // Sorted so that comparisons do not depend on the order the rows came in. Duplicates stay, so a
  // user loaded twice would show.
  std::sort(names.begin(), names.end());
  return names;
}

// No tables: any query would fail.
class NoTables : public tarvo::testing::EngineTest {};

TEST_P(NoTables, NothingToProcessRunsNoQuery) {
  set_traffic_state(Json::object());
  TickContext ctx;
  db::UnitOfWork uow(database());
  EXPECT_FALSE(prepare_tick_users(ctx, uow, {}));
  // Building the unit alone opens no transaction, so a tick with nothing to do leaves none behind.
  EXPECT_FALSE(uow.in_transaction());
  EXPECT_FALSE(ctx.state_file_needs_save);
}

TEST_P(TickUsers, LoadsTheUsersWithSessionsOrStateAndDropsTheStateOfDeletedOnes) {
  int64_t owner = add_sub_admin("reseller");
  add_user("alice", owner);
  add_user("bob");
  add_user("idle");  // neither sessions nor state: not loaded
  // The four ways in: alice has a session only, bob state only, ghost a session without a row,
  // gone state without a row.
  set_traffic_state({{"bob", {{"k", {{"rx", 1}}}}}, {"gone", {{"k", {{"rx", 1}}}}}});
  MergedSessions m = merged({ovpn("alice", 1, 1), ovpn("ghost", 1, 1)}, cache);

  TickContext ctx;
  db::UnitOfWork uow(database());
  ASSERT_TRUE(prepare_tick_users(ctx, uow, m.user_sessions_map));
  // The union of session names and state names, in sorted order. Names without a row are still
  // listed here and are missing only from user_objs.
  EXPECT_EQ(ctx.users_to_process, (std::vector<std::string>{"alice", "bob", "ghost", "gone"}));
  EXPECT_EQ(loaded_names(ctx), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(ctx.user_objs.size(), 2u);
  EXPECT_EQ(ctx.sub_admin_ids, (std::set<int64_t>{owner}));
  ASSERT_EQ(ctx.sub_admin_map.size(), 1u);
  EXPECT_EQ(ctx.sub_admin_map.at(owner).username, "reseller");
  EXPECT_TRUE(ctx.state_file_needs_save);
  // Every loaded user has an entry from here on.
  EXPECT_EQ(traffic_state(), (Json{{"bob", {{"k", {{"rx", 1}}}}}, {"alice", Json::object()}}));
  EXPECT_EQ(ctx.current_time, timeutil::now_local());
  // This case writes no settings file, and the ban length is then 0.
  EXPECT_EQ(ctx.ban_minutes, 0);
  EXPECT_TRUE(ctx.reseller_aggregator.empty());
  EXPECT_TRUE(ctx.async_tasks.empty());
}

TEST_P(TickUsers, NoSubAdminQueryWithoutOwnersAndTheBanSettingIsRead) {
  add_user("alice");
  // The number is given as text with blanks around it and must still be read as 15.
  root().write("/root/settings.json", R"({"cheater_ban_duration_minutes": " 15 "})");
  MergedSessions m = merged({ovpn("alice", 1, 1)}, cache);
  // A sub_admin table that cannot be read: a query of it would fail the preparation.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE sub_admin RENAME TO sub_admin_gone");
  }));
  TickContext ctx;
  db::UnitOfWork uow(database());
  ASSERT_TRUE(prepare_tick_users(ctx, uow, m.user_sessions_map));
  EXPECT_TRUE(ctx.sub_admin_map.empty());
  // Alice's new empty state entry does not call for a save; in the case above it was the dropped
  // entry that did.
  EXPECT_FALSE(ctx.state_file_needs_save);
  EXPECT_EQ(ctx.ban_minutes, 15);
}

TEST_P(TickUsers, FortyThousandUsersLoadInChunks) {
  // One bound parameter per name would pass SQLite's default limit for a statement.
  constexpr int kUsers = 40000;
  add_numbered_users(0, kUsers, false);
  // Appended as they are: a lookup per name would walk the object each time.
  Json state = Json::object();
  auto& members = state.get_ref<Json::object_t&>();
  // Appending skips the check for an existing key, so the names must be distinct, as the counter
  // makes them.
  for (int i = 0; i < kUsers; ++i) members.emplace_back("u" + std::to_string(i), Json::object());
  // The 40001st entry has no row and must be dropped, which leaves 40000.
  members.emplace_back("missing", Json::object());
  set_traffic_state(state);
  TickContext ctx;
  db::UnitOfWork uow(database());
  // No sessions are passed: the state alone supplies the names.
  ASSERT_TRUE(prepare_tick_users(ctx, uow, {}));
  EXPECT_EQ(ctx.user_objs.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(loaded_names(ctx).size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(traffic_state().size(), static_cast<size_t>(kUsers));
  EXPECT_FALSE(traffic_state().contains("missing"));
}

TEST_P(TickUsers, NamesOfAnyTextAreFoundAsStored) {
  // Quotes, escapes, separators, braces, blanks, the word NULL, non-ASCII text, the empty name.
  const std::vector<std::string> names = {"",        " lead",   "a,b",        "back\\slash",
                                          "{brace}", "NULL",    "o'neil",     "quo\"te",
                                          "tail ",   "ünïcödé", "{\"x\\\\\"}"};
  for (const std::string& name : names) add_user(name);
  add_user("other");
  // Neither "other" nor "a" is asked for. The second would turn up if "a,b" were split at its
  // comma.
  add_user("a");
  std::vector<std::string> wanted = names;
  // A name without a row yields nothing, and no error.
  wanted.push_back("absent");
  std::sort(wanted.begin(), wanted.end());
  db::UnitOfWork uow(database());
  std::vector<std::string> found;
  for (const TickUser& row : load_users_named(uow, wanted)) found.push_back(row.username);
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

TEST_P(TickUsers, RowsComeGroupByGroupOfTheNames) {
  // Stored in the reverse of the names' order: a scan finds them last group first.
  constexpr int kUsers = 2500;
  // Starting at 10000 keeps every number at five digits, so the text order of the names is also
  // their numeric order.
  add_numbered_users(10000, kUsers, true);
  std::vector<std::string> names;
  for (int i = 0; i < kUsers; ++i) names.push_back("u" + std::to_string(10000 + i));
  db::UnitOfWork uow(database());
  std::vector<TickUser> rows = load_users_named(uow, names);
  ASSERT_EQ(rows.size(), names.size());
  size_t group = 0;
  for (const TickUser& row : rows) {
    // The position in the list of names: "u11234" gives 1234.
    const size_t at = std::stoul(row.username.substr(1)) - 10000;
    // The group number may stay or grow but never fall back; the order inside a group is left open
    // here.
    EXPECT_GE(at / NAMES_PER_GROUP, group) << row.username;
    group = at / NAMES_PER_GROUP;
  }
}

TEST_P(TickUsers, WithinAGroupTheRowsKeepTheServersOrder) {
  // PostgreSQL's scan gives the rows as stored, here the reverse of the names: the groups come
  // first to last and each group's rows last to first.
  if (!database().is_postgres()) GTEST_SKIP() << "the groups are PostgreSQL's";
  constexpr int kUsers = 2500;
  add_numbered_users(10000, kUsers, true);
  std::vector<std::string> names;
  for (int i = 0; i < kUsers; ++i) names.push_back("u" + std::to_string(10000 + i));
  db::UnitOfWork uow(database());
  std::vector<std::string> found;
  for (const TickUser& row : load_users_named(uow, names)) found.push_back(row.username);
  std::vector<std::string> expected;
  for (size_t first = 0; first < names.size(); first += NAMES_PER_GROUP) {
    const size_t end = std::min(names.size(), first + NAMES_PER_GROUP);
    // The test compares before it decrements: from first 0 and end 3 it visits 2, 1, 0 and stops,
    // without using an unsigned index that has wrapped.
    for (size_t i = end; i-- > first;) expected.push_back(names[i]);
  }
  EXPECT_EQ(found, expected);
}

TEST_P(TickUsers, EachColumnOfTheTicksRowsIsReadAsStored) {
  using timeutil::DateTime;
  int64_t owner = add_sub_admin("reseller");
  core::User full;
  full.username = "full";
  full.expiry_date = DateTime{2024, 5, 6, 7, 8, 9, 123456};
  full.max_clients = 3;
  full.disabled_until = DateTime{2024, 6, 1, 0, 0, 0, 0};
  full.data_limit = 12.5;
  full.data_limit_unit = "MB";
  // Beyond 32 bits, so a narrowed read would show.
  full.download_bytes = int64_t{1} << 40;
  full.upload_bytes = 77;
  full.activation_type = "flexible_days";
  full.pending_activation_days = 30;
  full.first_connection_at = DateTime{2024, 1, 2, 3, 4, 5, 6};
  full.sub_admin_id = owner;
  full.last_connection_at = DateTime{2024, 2, 3, 4, 5, 6, 7};
  full.disable_reason = "EXPIRED";
  full.notes = "not the tick's";
  core::User empty;
  empty.username = "empty";
  {
    db::UnitOfWork uow(database());
    core::users().insert(uow, full);
    core::users().insert(uow, empty);
    // Null where the members start with a value.
    db::execute(uow,
                "UPDATE \"user\" SET max_clients = NULL, data_limit_unit = NULL, download_bytes = "
                "NULL, upload_bytes = NULL, activation_type = NULL WHERE username = 'empty'");
    uow.commit();
  }
  db::UnitOfWork uow(database());
  std::vector<TickUser> rows = load_users_named(uow, {"empty", "full"});
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, TickUser> by_name;
  for (const TickUser& row : rows) by_name.emplace(row.username, row);
  // Compares two ways of reading the same row: the tick's own query and the full model converted
  // to a TickUser. The two checks after it use the values first stored, so a mistake common to
  // both reads shows too.
  EXPECT_EQ(by_name.at("full"), TickUser(stored("full")));
  EXPECT_EQ(by_name.at("full").expiry_date, full.expiry_date);
  EXPECT_EQ(by_name.at("full").download_bytes, int64_t{1} << 40);
  EXPECT_EQ(by_name.at("empty"), TickUser(stored("empty")));
  // A NULL must arrive as no value, not as the value the member starts with.
  EXPECT_FALSE(by_name.at("empty").max_clients);
  EXPECT_FALSE(by_name.at("empty").download_bytes);
}

TEST_P(TickUsers, HeadChangesAreWrittenAsTheColumnsTheTickSet) {
  add_user("alice");
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow,
                "UPDATE \"user\" SET activation_type = 'flexible_days', "
                "pending_activation_days = 30 WHERE username = 'alice'");
  }));
  MergedSessions m = merged({ovpn("alice", 1, 1)}, cache);
  TickContext ctx;
  db::UnitOfWork uow(database());
  ASSERT_TRUE(prepare_tick_users(ctx, uow, m.user_sessions_map));
  ASSERT_EQ(ctx.user_objs.size(), 1u);
  UserTick ut = begin_user(ctx, ctx.user_objs[0], sessions_of(m, ctx.user_objs[0].username), cache);
  EXPECT_TRUE(ut.user_needs_db_update);
  // An edit the loaded row does not know of; on SQLite it waits for the tick's commit.
  std::thread edit([&] {
    accepted([](db::UnitOfWork& other) {
      other.begin_write();
      db::execute(other, "UPDATE \"user\" SET notes = 'edited' WHERE username = 'alice'");
    });
  });
  // On PostgreSQL the edit is committed before the tick writes, so writing back the whole loaded
  // row would lose the note. On SQLite a join here would wait for a thread that is itself waiting
  // for the commit below.
  if (engine() == db::Engine::postgres) edit.join();
  commit_tick_changes(ctx, uow);
  // Already joined on PostgreSQL, hence the check; a thread still joinable when destroyed would
  // end the program.
  if (edit.joinable()) edit.join();

  core::User row = stored("alice");
  EXPECT_EQ(row.notes, "edited");
  EXPECT_EQ(row.last_connection_at, ctx.current_time);
  EXPECT_EQ(row.first_connection_at, ctx.current_time);
  // The 30 pending days count from the tick that first saw the user connected.
  EXPECT_EQ(row.expiry_date, timeutil::add_days(ctx.current_time, 30));
  // Only the head ran for this user, not the step that applies traffic, so the session's bytes are
  // not counted.
  EXPECT_EQ(row.download_bytes, 0);
}

// TEST_P cases run only where their suite is instantiated, so a new fixture needs its own line
// here.
TARVO_ON_BOTH_ENGINES(TickUsers);
TARVO_ON_BOTH_ENGINES(NoTables);

}  // namespace
}  // namespace tarvo::traffic

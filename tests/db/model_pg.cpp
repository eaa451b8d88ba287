/*
 * Runs the model layer against SQLite and PostgreSQL and checks what is stored, what is read back
 * and what an error says. A row travels from a struct through its model, which pairs column names
 * with members, into a unit of work, and is read again after the commit. The fixture creates the
 * table and sets a test clock, so times can be compared exactly, starting from 2024-03-20
 * 12:00:00.25 local time. Later tests run SQL beside the model: with named values, as a repeated
 * statement, or as a kept one. After a commit or rollback the same unit goes on with a new
 * transaction.
 */
#include "db/model.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <nlohmann/json.hpp>

#include <tuple>
#include <vector>

#include "support/db_engines.hpp"

namespace tarvo::db {
namespace {

// The optional members can hold NULL; the others fall back on their initialisers, which the tests
// of partial reads and of a nearly empty row compare with. The column limit bears an SQL keyword,
// so statements built from the table must quote it.
struct Thing {
  int64_t id = 0;
  std::string name;
  bool active = true;
  int64_t bytes = 0;
  std::optional<int> limit;
  std::optional<double> quota;  // NUMERIC(14, 2)
  double ratio = 0.0;
  std::optional<std::string> notes;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  std::optional<Date> day;
};

// Built once and kept for the whole run, so the reference stays valid for the model and for
// create_all. The name is unique and required: a test that stores several rows has to give them
// different names, and some tests break this rule to get a failing statement.
const Table& thing_table() {
  static const Table t{"thing",
                       {
                           {.name = "id", .type = ColumnType::integer, .primary_key = true},
                           {.name = "name",
                            .type = ColumnType::string,
                            .length = 80,
                            .required = true,
                            .unique = true},
                           {.name = "active", .type = ColumnType::boolean, .required = true},
                           {.name = "bytes", .type = ColumnType::big_integer},
                           {.name = "limit", .type = ColumnType::integer},
                           {.name = "quota", .type = ColumnType::numeric},
                           {.name = "ratio", .type = ColumnType::floating},
                           {.name = "notes", .type = ColumnType::text},
                           {.name = "created_at", .type = ColumnType::datetime},
                           {.name = "updated_at", .type = ColumnType::datetime},
                           {.name = "day", .type = ColumnType::date},
                       },
                       {},
                       {},
                       {}};
  return t;
}

// The names here must match those in thing_table. The key is passed apart from the other fields,
// as the last argument. Both times are filled at insert, but only updated_at has the extra flag
// that renews it on update.
const Model<Thing>& things() {
  static const Model<Thing> m(
      thing_table(),
      {
          {"name", &Thing::name},
          {"active", &Thing::active},
          {"bytes", &Thing::bytes},
          {"limit", &Thing::limit},
          {"quota", &Thing::quota},
          {"ratio", &Thing::ratio},
          {"notes", &Thing::notes},
          {"created_at", &Thing::created_at, InsertDefault::now_local},
          {"updated_at", &Thing::updated_at, InsertDefault::now_local, true},
          {"day", &Thing::day},
      },
      &Thing::id);
  return m;
}

class ModelTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the database is used.
    if (IsSkipped()) return;
    use_test_clock();
    create_all(database(), {&thing_table()});
  }
};

TEST_P(ModelTest, RoundTripsEveryKindOfValue) {
  UnitOfWork uow(database());
  Thing a;
  a.name = "ünï 😀";
  a.active = false;
  // 2^40 does not fit in 32 bits, so a narrower column, binding or read would show up as a
  // different number.
  a.bytes = 1LL << 40;
  a.limit = 3;
  a.quota = 12.34;
  a.ratio = 0.1;
  a.notes = "it's \"quoted\"";
  a.day = Date{2024, 3, 20};
  things().insert(uow, a);
  Thing b;
  b.name = "nulls";
  things().insert(uow, b);
  uow.commit();
  // insert writes the new key back into the struct. The two keys are neighbours because nothing
  // else inserts into the table between them.
  EXPECT_EQ(b.id, a.id + 1);

  UnitOfWork read(database());
  auto got = things().get(read, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, a.name);
  EXPECT_FALSE(got->active);
  EXPECT_EQ(got->bytes, 1LL << 40);
  EXPECT_EQ(got->limit, 3);
  EXPECT_EQ(got->quota, 12.34);
  EXPECT_EQ(got->ratio, 0.1);
  EXPECT_EQ(got->notes, a.notes);
  EXPECT_EQ(got->day, (Date{2024, 3, 20}));
  // The insert default is the local time, microseconds kept.
  EXPECT_EQ(got->created_at, (DateTime{2024, 3, 20, 12, 0, 0, 250000}));

  auto nulls = things().first(read, "WHERE name = :n", {{"n", std::string("nulls")}});
  ASSERT_TRUE(nulls);
  // An unset plain member is stored with its initialiser, here true, whereas an empty optional is
  // stored as NULL.
  EXPECT_TRUE(nulls->active);
  EXPECT_FALSE(nulls->limit);
  EXPECT_FALSE(nulls->quota);
  EXPECT_FALSE(nulls->notes);
  EXPECT_FALSE(nulls->day);
  EXPECT_FALSE(things().get(read, 999));
}

TEST_P(ModelTest, ReadsOfSomeColumnsLeaveTheOthersAtTheirDefaults) {
  UnitOfWork uow(database());
  for (const char* name : {"a", "b"}) {
    Thing t;
    t.name = name;
    // The stored values differ from the initialisers on purpose: if a column outside the list were
    // read after all, active would come back false and bytes 7.
    t.active = false;
    t.bytes = 7;
    t.quota = 1.5;
    t.notes = "n";
    t.day = Date{2024, 3, 20};
    things().insert(uow, t);
  }
  uow.commit();

  UnitOfWork read(database());
  // The condition may use bytes although it is not among the columns read. The key is not listed
  // either, yet it is filled in, as the check for an id above 0 shows.
  std::vector<Thing> some = things().select_columns(
      read, {"name", "quota", "created_at"}, "WHERE bytes = :b ORDER BY id", {{"b", int64_t{7}}});
  std::vector<Thing> streamed;
  things().for_each_columns(read, {"name", "quota", "created_at"}, "ORDER BY id", {},
                            [&](const Thing& t) { streamed.push_back(t); });
  std::vector<Thing> piped;
  things().stream_columns(read, {"name", "quota", "created_at"}, "ORDER BY id", {},
                          [&](const Thing& t) { piped.push_back(t); });
  for (const auto* rows : {&some, &streamed, &piped}) {
    ASSERT_EQ(rows->size(), 2u);
    const Thing& t = rows->at(1);
    EXPECT_EQ(t.name, "b");
    EXPECT_GT(t.id, 0);
    EXPECT_EQ(t.quota, 1.5);
    EXPECT_EQ(t.created_at, (DateTime{2024, 3, 20, 12, 0, 0, 250000}));
    // Not read: the member initialisers.
    EXPECT_TRUE(t.active);
    EXPECT_EQ(t.bytes, 0);
    EXPECT_FALSE(t.notes);
    EXPECT_FALSE(t.day);
  }
}

TEST_P(ModelTest, UpdateTouchesOnUpdateColumnsAndRemoveDeletes) {
  UnitOfWork uow(database());
  Thing a;
  a.name = "a";
  things().insert(uow, a);
  // Moves the test clock from 12:00:00.25 to 12:01:00.25, so that a renewed updated_at can be told
  // from the untouched created_at.
  timeutil::advance(60);
  a.bytes = 5;
  things().update(uow, a);
  uow.commit();
  auto got = things().get(uow, a.id);
  EXPECT_EQ(got->bytes, 5);
  EXPECT_EQ(got->created_at, (DateTime{2024, 3, 20, 12, 0, 0, 250000}));
  EXPECT_EQ(got->updated_at, (DateTime{2024, 3, 20, 12, 1, 0, 250000}));
  EXPECT_EQ(things().count(uow), 1);
  things().remove(uow, a.id);
  uow.commit();
  EXPECT_EQ(things().count(uow), 0);
}

TEST_P(ModelTest, UpdateChangedWritesOnlyTheFieldsThatDiffer) {
  Thing a;
  a.name = "a";
  a.bytes = 10;
  {
    UnitOfWork uow(database());
    things().insert(uow, a);
    uow.commit();
  }
  // Copied after the insert, so that it carries the new id. It is the state against which
  // update_changed looks for differences.
  const Thing before = a;
  // Another writer adds to the counter after the row was read.
  ASSERT_TRUE(accepted([&](UnitOfWork& uow) {
    execute(uow, "UPDATE thing SET bytes = bytes + 5 WHERE id = :id", {{"id", a.id}});
  }));
  UnitOfWork uow(database());
  // With nothing changed there is no write: the result is false and even updated_at keeps its
  // value, though it is a column renewed on update.
  Thing same = before;
  EXPECT_FALSE(things().update_changed(uow, same, before));
  EXPECT_EQ(same.updated_at, before.updated_at);
  timeutil::advance(60);
  a.notes = "changed";
  a.limit = 7;
  EXPECT_TRUE(things().update_changed(uow, a, before));
  uow.commit();
  auto got = things().get(uow, a.id);
  // The other writer made 10 into 15. In both a and before the counter is still 10, so it does not
  // count as changed and is left out of the update; writing the whole row would have put 10 back
  // and lost the 5.
  EXPECT_EQ(got->bytes, 15);
  EXPECT_EQ(got->notes, "changed");
  EXPECT_EQ(got->limit, 7);
  EXPECT_EQ(got->updated_at, (DateTime{2024, 3, 20, 12, 1, 0, 250000}));
  // The renewed time is also written back into the caller's struct, so it matches the row without
  // another read.
  EXPECT_EQ(a.updated_at, got->updated_at);
}

TEST_P(ModelTest, StoredTextFormsAreTheCompatibleOnes) {
  UnitOfWork uow(database());
  Thing a;
  a.name = "a";
  // A time that is already set wins over the insert default, which would have brought a fraction
  // of .25. The zero fraction matters below: SQLite's stored text still has six decimals, while
  // PostgreSQL leaves the fraction out.
  a.created_at = DateTime{2024, 3, 20, 12, 0, 0, 0};
  things().insert(uow, a);
  uow.commit();
  auto rows =
      query(uow, "SELECT CAST(created_at AS TEXT) AS t, CAST(active AS TEXT) AS b FROM thing");
  ASSERT_EQ(rows.size(), 1u);
  if (engine() == Engine::sqlite) {
    EXPECT_EQ(rows[0]["t"], "2024-03-20 12:00:00.000000");
    EXPECT_EQ(rows[0]["b"], "1");
  } else {
    EXPECT_EQ(rows[0]["t"], "2024-03-20 12:00:00");
    EXPECT_EQ(rows[0]["b"], "true");
  }
  // Rows written by other programs in other forms are read as well.
  execute(uow, "UPDATE thing SET created_at = :t", {{"t", std::string("2024-03-20T08:05:06.5")}});
  uow.commit();
  // The T separator and the short fraction are both understood: .5 is half a second, thus 500000
  // microseconds and not 5.
  EXPECT_EQ(things().get(uow, a.id)->created_at, (DateTime{2024, 3, 20, 8, 5, 6, 500000}));
}

struct Doc {
  int64_t id = 0;
  std::optional<DateTime> taken;
  std::string body;
};

TEST_P(ModelTest, JsonDocumentsAndUtcTimesWithZone) {
  static const Table table{"doc",
                           {{.name = "id", .type = ColumnType::big_integer, .primary_key = true},
                            {.name = "taken", .type = ColumnType::datetime_tz},
                            {.name = "body", .type = ColumnType::json, .required = true}},
                           {},
                           {},
                           {}};
  static const Model<Doc> docs(
      table, {{"taken", &Doc::taken, InsertDefault::now_utc}, {"body", &Doc::body}}, &Doc::id);
  create_all(database(), {&table});
  UnitOfWork uow(database());
  Inspector inspector(uow.raw(), engine());
  auto columns = inspector.columns("doc");
  // In SQLite only a key declared exactly INTEGER is an alias of the row id and gets its number by
  // itself, so a big integer key is not BIGINT there.
  EXPECT_EQ(columns[0].type, engine() == Engine::postgres ? "BIGINT" : "INTEGER");
  EXPECT_EQ(columns[2].type, engine() == Engine::postgres ? "JSONB" : "JSON");
  // A session zone other than UTC changes nothing in what is written and read.
  if (engine() == Engine::postgres) execute(uow, "SET TIME ZONE 'Asia/Tehran'");
  Doc d;
  d.body = R"({"a": [1, 2]})";
  docs.insert(uow, d);
  uow.commit();
  auto got = docs.get(uow, d.id);
  ASSERT_TRUE(got);
  // The test clock's 12:00 local time is 08:30 in UTC. PostgreSQL shows such a column in the
  // session's zone, so a read that ignored the zone would give 12:00 here.
  EXPECT_EQ(got->taken, (DateTime{2024, 3, 20, 8, 30, 0, 250000}));
  // Compared as parsed values, since JSONB does not keep the spacing of the text it was given.
  EXPECT_EQ(nlohmann::json::parse(got->body), nlohmann::json::parse(d.body));
}

TEST_P(ModelTest, InsertManyNumbersRowsInOrderAcrossStatements) {
  UnitOfWork uow(database());
  std::vector<Thing> rows(1500);  // more rows than one PostgreSQL statement takes
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = "t" + std::to_string(i);
    rows[i].bytes = static_cast<int64_t>(i);
  }
  things().insert_many(uow, rows);
  uow.commit();
  for (size_t i = 0; i < rows.size(); ++i) {
    // The keys were written back into the vector. Fetching by key and comparing the name shows
    // that each struct got the key of its own row, also where one statement ends and the next
    // begins.
    auto got = things().get(uow, rows[i].id);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->name, rows[i].name);
    EXPECT_EQ(got->bytes, static_cast<int64_t>(i));
    EXPECT_TRUE(rows[i].created_at);
    if (i > 0) {
      EXPECT_GT(rows[i].id, rows[i - 1].id);
    }
  }
}

TEST_P(ModelTest, BulkInsertWritesEveryRowWithItsDefaults) {
  UnitOfWork uow(database());
  std::vector<Thing> rows(1500);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = "t" + std::to_string(i);
    rows[i].bytes = static_cast<int64_t>(i);
    if (i % 3 == 0) rows[i].notes = "n" + std::to_string(i);  // NULL and text in turn
  }
  things().bulk_insert(uow, rows);
  uow.commit();
  // Sorted by bytes, which was set to the index, so position i must hold row i without relying on
  // keys in the structs.
  auto stored = things().select(uow, "ORDER BY bytes");
  ASSERT_EQ(stored.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(stored[i].name, rows[i].name);
    EXPECT_EQ(stored[i].notes, rows[i].notes);
    EXPECT_EQ(stored[i].created_at, (DateTime{2024, 3, 20, 12, 0, 0, 250000}));
  }
}

TEST_P(ModelTest, StatementErrorsNameTheStatementButNoBoundValue) {
  UnitOfWork uow(database());
  Thing a;
  a.name = "a";
  things().insert(uow, a);
  const std::string secret = "s3cr3t-Pa55";
  // The first statement fails on the data, as name may not be NULL; the second fails because its
  // table does not exist. Both bind the secret, so neither kind of error may repeat it.
  for (const std::string sql : {"UPDATE thing SET notes = :n, name = NULL WHERE id = :id",
                                "SELECT * FROM no_such_table WHERE notes = :n AND id = :id"}) {
    SCOPED_TRACE(sql);
    try {
      if (sql.starts_with("SELECT")) {
        query(uow, sql, {{"n", secret}, {"id", a.id}});
      } else {
        execute(uow, sql, {{"n", secret}, {"id", a.id}});
      }
      ADD_FAILURE() << "the statement ran";
    } catch (const soci::soci_error& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_NE(text.find(sql), std::string::npos) << text;
    }
    // PostgreSQL refuses further statements in a failed transaction until it is rolled back. The
    // rollback also removes the uncommitted row, so the unique name "a" is free for the next pass.
    uow.rollback();
    a = Thing();
    a.name = "a";
    things().insert(uow, a);
  }
}

TEST_P(ModelTest, RepeatedStatementRunsWithTheValuesOfEachRun) {
  UnitOfWork uow(database());
  std::vector<Thing> rows(3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].name = "t" + std::to_string(i);
  things().insert_many(uow, rows);
  uow.commit();
  RepeatedStatement add(uow, "UPDATE thing SET bytes = bytes + :d, notes = :n WHERE id = :id");
  RepeatedStatement rename(uow, "UPDATE thing SET name = :name WHERE id = :id");
  add.run({{"d", int64_t{5}}, {"n", std::string("x")}, {"id", rows[0].id}});
  add.run({{"d", int64_t{7}}, {"n", std::monostate{}}, {"id", rows[1].id}});  // a NULL now
  // A boolean bound to a number counts as 1, which is why t2 ends with 1 in bytes.
  add.run({{"d", true}, {"n", std::string("z")}, {"id", rows[2].id}});
  add.run({{"d", int64_t{10}}, {"n", std::string("y")}, {"id", rows[0].id}});
  rename.run({{"name", std::string("renamed")}, {"id", rows[1].id}});
  uow.commit();
  // After a commit a run is part of the unit's next transaction.
  add.run({{"d", int64_t{100}}, {"n", std::string("gone")}, {"id", rows[2].id}});
  uow.rollback();
  auto current = [&] {
    std::vector<std::tuple<std::string, int64_t, std::optional<std::string>>> got;
    for (const Thing& t : things().select(uow, "ORDER BY id"))
      got.emplace_back(t.name, t.bytes, t.notes);
    // Ends the transaction the read began, so that later runs start in one of their own.
    uow.rollback();
    return got;
  };
  // t0 got 5 and then 10, making 15, with the notes of its last run. t2 stays at 1 with "z",
  // because the run that added 100 was rolled back.
  EXPECT_EQ(current(), (std::vector<std::tuple<std::string, int64_t, std::optional<std::string>>>{
                           {"t0", 15, "y"}, {"renamed", 7, std::nullopt}, {"t2", 1, "z"}}));

  // A failing run names the statement, and the next run goes on.
  try {
    rename.run({{"name", std::string("t0")}, {"id", rows[2].id}});  // names are unique
    ADD_FAILURE() << "the statement ran";
  } catch (const soci::soci_error& e) {
    EXPECT_NE(std::string(e.what()).find("UPDATE thing SET name"), std::string::npos) << e.what();
  }
  uow.rollback();
  rename.run({{"name", std::string("last")}, {"id", rows[2].id}});
  uow.commit();
  EXPECT_EQ(std::get<0>(current()[2]), "last");
}

TEST_P(ModelTest, AKeptStatementRunsByPlaceAcrossUnitsSchemaChangesAndFailures) {
  if (engine() != Engine::sqlite) GTEST_SKIP() << "SQLite only";
  std::vector<Thing> rows(2);
  rows[0].name = "t0";
  rows[1].name = "t1";
  {
    UnitOfWork uow(database());
    things().insert_many(uow, rows);
    uow.commit();
  }
  // Values go by the number of their place, not by where it stands in the text: ?1 comes last
  // here, yet takes the first value, the id.
  const std::string set =
      "UPDATE thing SET bytes = bytes + ?2, active = ?3, notes = ?4, created_at = ?5, day = ?6, "
      "ratio = ?7 WHERE id = ?1";
  const std::string rename = "UPDATE thing SET name = ? WHERE id = ?";
  auto current = [&] {
    UnitOfWork uow(database());
    return things().select(uow, "ORDER BY id");
  };
  const DateTime at{2024, 3, 20, 12, 0, 0, 250000};
  {
    UnitOfWork uow(database());
    execute_kept(uow, set,
                 {rows[0].id, int64_t{5}, false, std::string("x"), at, Date{2024, 3, 20}, 1.5});
    // NULL now stands where the run before had text, a time and a date, so a value left over from
    // that run would show in the second row.
    execute_kept(
        uow, set,
        {rows[1].id, int64_t{7}, true, std::monostate{}, std::monostate{}, std::monostate{}, 0.25});
    uow.commit();
  }
  std::vector<Thing> got = current();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, 5);
  EXPECT_FALSE(got[0].active);
  EXPECT_EQ(got[0].notes, "x");
  EXPECT_EQ(got[0].created_at, at);
  EXPECT_EQ(got[0].day, (Date{2024, 3, 20}));
  EXPECT_EQ(got[0].ratio, 1.5);
  EXPECT_TRUE(got[1].active);
  EXPECT_EQ(got[1].notes, std::nullopt);
  EXPECT_EQ(got[1].day, std::nullopt);

  // The schema changes between two runs: the kept statement is prepared again by SQLite.
  {
    UnitOfWork uow(database());
    execute(uow, "ALTER TABLE thing ADD COLUMN extra TEXT");
    execute(uow, "CREATE INDEX ix_thing_bytes ON thing (bytes)");
    uow.commit();
    execute_kept(
        uow, set,
        {rows[0].id, int64_t{10}, true, std::string("y"), std::monostate{}, std::monostate{}, 2.0});
    uow.commit();
  }
  // 5 from the first run and 10 from this one: preparing the statement again neither lost the run
  // nor did it twice.
  EXPECT_EQ(current()[0].bytes, 15);

  // A failed run names the statement and writes nothing; the statement runs again after it.
  {
    UnitOfWork uow(database());
    try {
      execute_kept(uow, rename, {std::string("t0"), rows[1].id});  // names are unique
      ADD_FAILURE() << "the statement ran";
    } catch (const soci::soci_error& e) {
      EXPECT_NE(std::string(e.what()).find("UPDATE thing SET name"), std::string::npos) << e.what();
    }
    uow.rollback();
    // One value for two places is refused as an invalid argument rather than as a database error.
    EXPECT_THROW(execute_kept(uow, rename, {std::string("t9")}), std::invalid_argument);
    uow.rollback();
    execute_kept(uow, rename, {std::string("renamed"), rows[1].id});
    uow.commit();
  }
  EXPECT_EQ(current()[1].name, "renamed");

  // A table gone between runs fails the run; made again, the statement runs on it.
  {
    UnitOfWork uow(database());
    execute(uow, "CREATE TABLE kept_note (id INTEGER PRIMARY KEY, body TEXT)");
    uow.commit();
    const std::string note = "INSERT INTO kept_note (body) VALUES (?)";
    execute_kept(uow, note, {std::string("one")});
    uow.commit();
    execute(uow, "DROP TABLE kept_note");
    uow.commit();
    EXPECT_THROW(execute_kept(uow, note, {std::string("two")}), soci::soci_error);
    uow.rollback();
    execute(uow, "CREATE TABLE kept_note (id INTEGER PRIMARY KEY, body TEXT)");
    uow.commit();
    execute_kept(uow, note, {std::string("three")});
    uow.commit();
    std::vector<Row> notes = query(uow, "SELECT body FROM kept_note");
    // Only the last note is there: "one" went with the dropped table and "two" failed.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["body"], "three");
  }

  // On another connection (the kept one busy meanwhile) the statement is prepared for that one.
  {
    UnitOfWork holder(database());
    // Makes this unit take its connection and hold it to the end of the block, so the unit below
    // has to work on another. Without this line the kept connection could serve it again.
    holder.sql();
    UnitOfWork uow(database());
    execute_kept(uow, rename, {std::string("again"), rows[1].id});
    uow.commit();
  }
  EXPECT_EQ(current()[1].name, "again");
}

TEST_P(ModelTest, AStatementErrorCanBeWordedWithoutItsStatement) {
  UnitOfWork uow(database());
  try {
    query(uow, "SELECT no_such_column FROM thing WHERE notes = :n", {{"n", std::string("x")}});
    FAIL() << "the query ran";
  } catch (const soci::soci_error& e) {
    const std::string full = e.what();
    EXPECT_NE(full.find("SELECT no_such_column"), std::string::npos) << full;
    const std::string plain = error_without_statement(full);
    EXPECT_EQ(plain.find("SELECT"), std::string::npos) << plain;
    // The column's name stands both in the statement and in the database's own message. Finding it
    // once the statement is gone shows that the message was kept.
    EXPECT_NE(plain.find("no_such_column"), std::string::npos) << plain;
  }
  // A text that carries no statement comes back unchanged; a line break alone does not mark the
  // start of one.
  EXPECT_EQ(error_without_statement("disk full\nsecond line"), "disk full\nsecond line");
}

TARVO_ON_BOTH_ENGINES(ModelTest);

}  // namespace
}  // namespace tarvo::db

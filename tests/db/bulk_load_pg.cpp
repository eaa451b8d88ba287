#include "db/bulk_load.hpp"

#include <soci/soci.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::db {
namespace bulk_load_pg {
namespace {

using T = ColumnType;

// A table with a column of each kind, indexes of one and of two columns and a unique one.
Table sample(const std::string& name) {
  Table t;
  t.name = name;
  t.columns = {
      {.name = "id", .type = T::integer, .primary_key = true},
      {.name = "name", .type = T::string, .length = 40, .required = true},
      {.name = "note", .type = T::text},
      {.name = "amount", .type = T::big_integer},
      {.name = "ratio", .type = T::floating},
      {.name = "flag", .type = T::boolean},
      {.name = "at", .type = T::datetime},
      {.name = "at_utc", .type = T::datetime_tz},
      {.name = "day", .type = T::date},
      {.name = "code", .type = T::string, .length = 20, .unique = true},
  };
  t.indexes = {{"idx_" + name + "_name", {"name"}}, {"idx_" + name + "_at", {"at", "amount"}}};
  return t;
}

const std::vector<std::string> kColumns = {"name", "note",   "amount", "ratio", "flag",
                                           "at",   "at_utc", "day",    "code"};

// Rows whose texts hold every character the COPY text format escapes, and NULL beside the
// texts that look like its escape.
std::vector<std::vector<Value>> sample_rows() {
  const DateTime at{2024, 3, 20, 12, 0, 5, 250000};
  const Date day{2024, 3, 20};
  const Value null = std::monostate{};
  return {
      {"plain", "a note", int64_t{1}, 0.5, true, at, at, day, "c1"},
      {"tab\there", "line\nbreak", int64_t{-7}, 1e-300, false, at, at, day, "c2"},
      {"back\\slash\\", "\\N", std::numeric_limits<int64_t>::max(), -2.25, true, at, at, day, "c3"},
      {"carriage\rreturn", "", null, null, null, null, null, null, null},
      {"\u00fcber \\t\\n", "\t\n\\\r", int64_t{0}, 0.0, false, DateTime{2024, 1, 1, 0, 0, 0, 0},
       DateTime{2024, 1, 1, 0, 0, 0, 0}, Date{2024, 1, 1}, "c5"},
      {"NULL", null, int64_t{3}, null, null, at, null, null, "c6"},
  };
}

class BulkLoadTest : public testing::EngineTest {
 protected:
  void create(const Table& table) {
    UnitOfWork uow(database());
    create_table(uow.sql(), engine(), table);
    uow.commit();
  }
  // Every row of a table as text, by id.
  std::vector<std::vector<std::optional<std::string>>> rows_of(UnitOfWork& uow,
                                                               const std::string& table) {
    std::vector<std::vector<std::optional<std::string>>> out;
    for (const Row& row :
         query(uow,
               "SELECT id, name, note, amount, ratio, flag, CAST(at AS TEXT) AS a, "
               "CAST(at_utc AS TEXT) AS u, CAST(day AS TEXT) AS d, code FROM " +
                   table + " ORDER BY id")) {
      out.push_back(row.values);
    }
    return out;
  }
  std::vector<std::string> index_names(UnitOfWork& uow, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& index : Inspector(uow.raw(), engine()).indexes(table)) {
      names.push_back(index.name + "(" + std::to_string(index.columns.size()) + ")");
    }
    return names;
  }
};

// On SQLite a load tells the row id each row was given, also past rows that others hold; a
// PostgreSQL COPY tells none.
TEST_P(BulkLoadTest, TellsTheRowIdOfTheRowAddedLast) {
  const Table loaded = sample("bulk_ids");
  create(loaded);
  const auto rows = sample_rows();
  UnitOfWork uow(database());
  execute(uow, "INSERT INTO bulk_ids (id, name) VALUES (:id, 'taken')", {{"id", int64_t{40}}});
  BulkLoad load(uow, loaded, kColumns);
  EXPECT_EQ(load.last_row_id(), 0);
  for (size_t r = 0; r < 2; ++r) {
    load.add(rows[r]);
    EXPECT_EQ(load.last_row_id(), engine() == Engine::sqlite ? int64_t{41} + int64_t(r) : 0);
  }
  load.finish();
  uow.commit();
}

// What a load stores is what the same values bound one row a statement store, in the order of
// the rows, over two loads in one transaction.
TEST_P(BulkLoadTest, StoresTheRowsAsBoundValuesWouldInTheirOrder) {
  const Table loaded = sample("bulk_loaded"), bound = sample("bulk_bound");
  create(loaded);
  create(bound);
  const auto rows = sample_rows();
  UnitOfWork uow(database());
  for (const auto& row : rows) {
    Params params;
    std::string names, marks;
    for (size_t c = 0; c < kColumns.size(); ++c) {
      Value value = row[c];
      // A time with zone goes to PostgreSQL as UTC, as the models bind it.
      if (auto* dt = std::get_if<DateTime>(&value);
          dt && engine() == Engine::postgres && kColumns[c] == "at_utc") {
        value = timeutil::to_db_text(*dt) + "+00:00";
      }
      names += (c ? ", " : "") + kColumns[c];
      marks += (c ? ", :p" : ":p") + std::to_string(c);
      params.emplace_back("p" + std::to_string(c), value);
    }
    execute(uow, "INSERT INTO bulk_bound (" + names + ") VALUES (" + marks + ")", params);
  }
  {
    BulkLoad first(uow, loaded, kColumns);
    for (size_t r = 0; r < 3; ++r) first.add(rows[r]);
    first.finish();
  }
  BulkLoad second(uow, loaded, kColumns);
  for (size_t r = 3; r < rows.size(); ++r) second.add(rows[r]);
  second.finish();
  uow.commit();

  const auto stored = rows_of(uow, "bulk_loaded");
  ASSERT_EQ(stored.size(), rows.size());
  EXPECT_EQ(stored, rows_of(uow, "bulk_bound"));
  for (size_t r = 0; r < stored.size(); ++r) {
    EXPECT_EQ(stored[r][0], std::to_string(r + 1));  // ids drawn in the rows' order
    EXPECT_EQ(stored[r][1], std::get<std::string>(rows[r][0]));
  }
  EXPECT_EQ(stored[3][2], "");            // an empty text stays one
  EXPECT_EQ(stored[2][2], "\\N");         // a text that looks like the NULL escape
  EXPECT_EQ(stored[5][2], std::nullopt);  // NULL
}

TEST_P(BulkLoadTest, ARefusedRowFailsTheLoadAndNothingOfItStays) {
  const Table table = sample("bulk_refused");
  create(table);
  auto rows = sample_rows();
  rows[4][0] = std::monostate{};  // the name is required
  rows[4][1] = std::string("secret note");
  {
    UnitOfWork uow(database());
    try {
      BulkLoad load(uow, table, kColumns);
      for (const auto& row : rows) load.add(row);
      load.finish();
      ADD_FAILURE() << "the load did not fail";
    } catch (const soci::soci_error& e) {
      // The error names the statement, never the refused row's values.
      EXPECT_NE(std::string(e.what()).find("bulk_refused"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret note"), std::string::npos) << e.what();
    }
    uow.rollback();
    EXPECT_TRUE(rows_of(uow, "bulk_refused").empty());
  }
  UnitOfWork uow(database());
  EXPECT_THROW(BulkLoad(uow, table, {"name", "no_such_column"}), std::exception);
}

TEST_P(BulkLoadTest, IndexesSetAsideComeBackAsTheyWereOrWithTheRollback) {
  const Table table = sample("bulk_indexed");
  create(table);
  UnitOfWork uow(database());
  const auto before = index_names(uow, "bulk_indexed");
  ASSERT_EQ(before.size(), 2u);
  {
    IndexesSetAside aside(uow, "bulk_indexed");
    EXPECT_EQ(aside.definitions().size(), 2u);
    EXPECT_TRUE(index_names(uow, "bulk_indexed").empty());
    BulkLoad load(uow, table, kColumns);
    for (const auto& row : sample_rows()) load.add(row);
    load.finish();
    aside.restore();
  }
  EXPECT_EQ(index_names(uow, "bulk_indexed"), before);
  uow.commit();
  // The unique constraint was never set aside: a second code "c1" is refused.
  EXPECT_THROW(execute(uow, "INSERT INTO bulk_indexed (name, code) VALUES ('x', 'c1')"),
               soci::soci_error);
  uow.rollback();

  // An error inside leaves them to the rollback.
  try {
    IndexesSetAside aside(uow, "bulk_indexed");
    throw std::runtime_error("the load failed");
  } catch (const std::runtime_error&) {
  }
  uow.rollback();
  EXPECT_EQ(index_names(uow, "bulk_indexed"), before);
}

TEST(CopyText, EscapesWhatTheTextFormatReadsSpecially) {
  const struct {
    Value value;
    ColumnType type;
    std::string text;
  } cases[] = {
      {std::monostate{}, T::text, "\\N"},
      {std::string("\\N"), T::text, "\\\\N"},
      {std::string("a\tb\nc\rd\\e"), T::text, "a\\tb\\nc\\rd\\\\e"},
      {std::string(""), T::text, ""},
      {int64_t{-12}, T::big_integer, "-12"},
      {true, T::boolean, "true"},
      {2.5, T::floating, "2.5"},
      {DateTime{2024, 3, 20, 1, 2, 3, 4}, T::datetime, "2024-03-20 01:02:03.000004"},
      {DateTime{2024, 3, 20, 1, 2, 3, 0}, T::datetime_tz, "2024-03-20 01:02:03.000000+00:00"},
      {Date{2024, 3, 20}, T::date, "2024-03-20"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_text(c.value, c.type), c.text) << c.text;
}

TARVO_ON_BOTH_ENGINES(BulkLoadTest);

}  // namespace
}  // namespace bulk_load_pg
}  // namespace tarvo::db

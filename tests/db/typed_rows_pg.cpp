// The typed reads of a query (db::query_typed, under every Model read): each value as the text
// read of query() gives it, on both engines, and the statement's errors as query() reports them;
// integers at their full 64 bits through both reads.
#include <soci/soci.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::db {
namespace typed_rows_pg {
namespace {

using T = ColumnType;

const Table& sample_table() {
  static const Table t{"sample",
                       {
                           {.name = "id", .type = T::integer, .primary_key = true},
                           {.name = "small", .type = T::integer},
                           {.name = "big", .type = T::big_integer},
                           {.name = "ratio", .type = T::floating},
                           {.name = "amount", .type = T::numeric},
                           {.name = "flag", .type = T::boolean},
                           {.name = "name", .type = T::string, .length = 40},
                           {.name = "body", .type = T::text},
                           {.name = "doc", .type = T::json},
                           {.name = "at", .type = T::datetime},
                       },
                       {},
                       {},
                       {}};
  return t;
}

const std::vector<std::string> kColumns = {"small", "big",  "ratio", "amount", "flag",
                                           "name",  "body", "doc",   "at"};

class TypedRowsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    create_all(database(), {&sample_table()});
  }

  bool sqlite() const { return engine() == Engine::sqlite; }

  // The rows written, by id from 1: NULLs, empty texts, the extremes of the integers, and on
  // SQLite a text that is not UTF-8 and an integer past 32 bits in an INTEGER column.
  std::vector<std::vector<Value>> rows() const {
    const Value null = std::monostate{};
    const int64_t wide = sqlite() ? int64_t{5000000000} : int64_t{2147483647};
    return {
        {null, null, null, null, null, null, null, null, null},
        {int64_t{-7}, int64_t{1} << 40, 0.1, 12.34, false, std::string(), std::string(), "[]",
         DateTime{2024, 3, 20, 12, 0, 5, 250000}},
        {wide, std::numeric_limits<int64_t>::min(), -2.5e-300, -0.5, true,
         "\u00fcn\u00ef \U0001F600",
         sqlite() ? std::string("\xff\xfe bytes") : std::string("tab\there\nline"),
         "{\"k\": [1, null]}", DateTime{1999, 12, 31, 23, 59, 59, 0}},
        {int64_t{0}, std::numeric_limits<int64_t>::max(), 1e300, 0.0, true, "0", "NULL", "null",
         DateTime{2024, 1, 1, 0, 0, 0, 999999}},
    };
  }

  void fill() {
    UnitOfWork uow(database());
    const std::vector<std::vector<Value>> all = rows();
    for (size_t r = 0; r < all.size(); ++r) {
      Params params{{"id", static_cast<int64_t>(r + 1)}};
      std::string names = "id", marks = ":id";
      for (size_t c = 0; c < kColumns.size(); ++c) {
        names += ", " + quote_identifier(kColumns[c]);
        marks += ", :" + kColumns[c];
        params.emplace_back(kColumns[c], all[r][c]);
      }
      execute(uow, "INSERT INTO sample (" + names + ") VALUES (" + marks + ")", params);
    }
    uow.commit();
  }

  std::string select_sql() {
    return "SELECT " + detail::select_list(sample_table(), engine()) + " FROM sample ORDER BY id";
  }
};

// Every value of every kind comes back as it was written, as the text read of query() gives it,
// read twice through the statement kept on the connection.
TEST_P(TypedRowsTest, ValuesComeBackAsWrittenAndAsTheTextReadGivesThem) {
  fill();
  const std::vector<std::vector<Value>> written = rows();
  UnitOfWork uow(database());
  const std::vector<Row> texts = query(uow, select_sql());
  ASSERT_EQ(texts.size(), written.size());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    size_t r = 0;
    query_typed(uow, select_sql(), {}, [&](const TypedRow& row) {
      ASSERT_LT(r, written.size());
      ASSERT_EQ(row.size(), sample_table().columns.size());
      EXPECT_EQ(row.id(0), static_cast<int64_t>(r + 1));
      for (size_t c = 0; c < kColumns.size(); ++c) {
        SCOPED_TRACE(kColumns[c] + " of row " + std::to_string(r + 1));
        const Column& column = detail::column_of(sample_table(), kColumns[c]);
        const size_t at = c + 1;
        ASSERT_EQ(row.names()[at], kColumns[c]);
        const Value got = row.value(at, column.type);
        EXPECT_EQ(got, written[r][c]);
        EXPECT_EQ(got, detail::read_member_value(texts[r].values[at], column.type));
      }
      ++r;
    });
    EXPECT_EQ(r, written.size());
  }
}

// Integers past 32 bits, and the extremes of 32 and 64 bits, come back whole through the text
// read and the typed read alike: in a column declared INTEGER and as a row id (SQLite's; on
// PostgreSQL those columns hold 32 bits and the values go into the BIGINT column), as a column
// of BIGINT and as an expression; through the engine's statement, and through SOCI's row, which a
// date-time column read as such takes.
TEST_P(TypedRowsTest, IntegersComeBackWholeThroughEveryRead) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<int64_t> values = {5000000000, -5000000000,      kMax,
                                       kMin,       int64_t{1} << 31, -(int64_t{1} << 31) - 1};
  {
    UnitOfWork uow(database());
    for (size_t k = 0; k < values.size(); ++k) {
      // On PostgreSQL the INTEGER columns take the extremes of 32 bits and a small id.
      const int64_t narrow =
          k % 2 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
      const int64_t id = sqlite() ? values[k] : static_cast<int64_t>(k + 1);
      execute(uow, "INSERT INTO sample (id, small, big, at) VALUES (:id, :small, :big, :at)",
              {{"id", id},
               {"small", sqlite() ? values[k] : narrow},
               {"big", values[k]},
               {"at", DateTime{2024, 3, 20, 12, 0, 5, 250000}}});
    }
    uow.commit();
  }
  const std::string columns = "id, small, big, big * 1 AS times_one";
  // The same rows with a date-time column as SOCI describes it (a date), which SOCI's row reads.
  for (const std::string& extra : {std::string(), std::string(", at")}) {
    const std::string sql = "SELECT " + columns + extra + " FROM sample ORDER BY big";
    SCOPED_TRACE(sql);
    std::vector<int64_t> order = values;
    std::sort(order.begin(), order.end());
    UnitOfWork uow(database());
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      const std::vector<Row> texts = query(uow, sql);
      ASSERT_EQ(texts.size(), order.size());
      size_t r = 0;
      query_typed(uow, sql, {}, [&](const TypedRow& row) {
        ASSERT_LT(r, order.size());
        const std::string whole = std::to_string(order[r]);
        // The row's id and small hold the value itself on SQLite only.
        for (size_t c = 0; c < 4; ++c) {
          SCOPED_TRACE(row.names()[c] + " of row " + std::to_string(r + 1));
          const std::optional<std::string>& text = texts[r].values[c];
          ASSERT_TRUE(text);
          if (sqlite() || c >= 2) {
            EXPECT_EQ(*text, whole);
            EXPECT_EQ(texts[r].integer(row.names()[c]), order[r]);
            EXPECT_EQ(row.value(c, T::big_integer), Value(order[r]));
            EXPECT_EQ(row.id(c), order[r]);
          } else {
            EXPECT_EQ(row.value(c, T::integer), detail::read_member_value(text, T::integer));
          }
          EXPECT_EQ(row.value(c, T::string), Value(*text));
        }
        ++r;
      });
      EXPECT_EQ(r, order.size());
    }
  }
}

// Columns of expressions, read by the kind the caller asks for; a text that is not one fails
// as the text read fails; no rows call nothing.
TEST_P(TypedRowsTest, ExpressionsAreReadByTheKindAsked) {
  fill();
  UnitOfWork uow(database());
  int calls = 0;
  query_typed(uow,
              "SELECT count(*) AS n, max(big) AS top, min(name) AS first, 7 * 0.5 AS half, "
              "max(id) AS last FROM sample",
              {}, [&](const TypedRow& row) {
                ++calls;
                EXPECT_EQ(row.value(0, T::integer), Value(int64_t{4}));
                EXPECT_EQ(row.value(0, T::string), Value(std::string("4")));
                EXPECT_EQ(row.value(1, T::big_integer), Value(std::numeric_limits<int64_t>::max()));
                EXPECT_EQ(row.value(2, T::string), Value(std::string()));
                EXPECT_EQ(row.value(3, T::floating), Value(3.5));
                EXPECT_EQ(row.id(4), 4);
                EXPECT_THROW(row.value(2, T::integer), std::runtime_error);
              });
  EXPECT_EQ(calls, 1);
  query_typed(uow, "SELECT id FROM sample WHERE id > :n", {{"n", int64_t{10}}},
              [&](const TypedRow&) { ++calls; });
  EXPECT_EQ(calls, 1);
}

// A statement that fails after its first rows fails as query() fails, naming the statement;
// the same query read in part (its reader threw) or after a failure reads all its rows again.
TEST_P(TypedRowsTest, AnErrorInMidReadFailsTheReadAndTheNextReadStartsAfresh) {
  fill();
  UnitOfWork uow(database());
  // abs() of the smallest integer overflows at the third row.
  const std::string failing = "SELECT id, abs(big) AS a FROM sample WHERE id > :n ORDER BY id";
  std::vector<int64_t> seen;
  try {
    query_typed(uow, failing, {{"n", int64_t{1}}},
                [&](const TypedRow& row) { seen.push_back(*row.id(0)); });
    ADD_FAILURE() << "the read did not fail";
  } catch (const soci::soci_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(failing), std::string::npos) << text;
    EXPECT_TRUE(text.find("overflow") != std::string::npos ||
                text.find("out of range") != std::string::npos)
        << text;
  }
  // SQLite hands over the rows before the one that failed; PostgreSQL fails the statement first.
  EXPECT_EQ(seen, sqlite() ? std::vector<int64_t>{2} : std::vector<int64_t>{});
  uow.rollback();

  const std::string reading = "SELECT id FROM sample ORDER BY id";
  EXPECT_THROW(query_typed(uow, reading, {},
                           [](const TypedRow&) { throw std::runtime_error("the reader stops"); }),
               std::runtime_error);
  for (const std::string& sql : {reading, failing}) {
    SCOPED_TRACE(sql);
    seen.clear();
    const Params params = sql == failing ? Params{{"n", int64_t{3}}} : Params{};
    query_typed(uow, sql, params, [&](const TypedRow& row) { seen.push_back(*row.id(0)); });
    const std::vector<int64_t> expected =
        sql == failing ? std::vector<int64_t>{4} : std::vector<int64_t>{1, 2, 3, 4};
    EXPECT_EQ(seen, expected);
  }
}

// A value put straight into a field takes what the field takes of value(): every column of
// every row into a field of each kind (a date-time text into a number fails as it does there, a
// NULL empties an optional and leaves a plain field as it was).
TEST_P(TypedRowsTest, AValueReadIntoAFieldIsWhatTheFieldTakesOfItsValue) {
  fill();
  {
    UnitOfWork uow(database());
    // A date-time in a form other than the stored one, and a number stored as a text.
    execute(uow,
            "INSERT INTO sample (id, small, ratio, name, at) VALUES (9, '12', '2.5', 'x', "
            "'2024-03-20T12:00')");
    // SQLite keeps a text that is no number in a column declared INTEGER as it is.
    if (sqlite()) execute(uow, "INSERT INTO sample (id, small, big) VALUES (10, 'abc', ' 7 ')");
    uow.commit();
  }
  UnitOfWork uow(database());
  auto same = [](const TypedRow& row, size_t at, ColumnType type, auto start) {
    auto direct = start;
    auto through = start;
    bool direct_threw = false;
    bool through_threw = false;
    try {
      row.read_into(at, type, direct);
    } catch (const std::runtime_error&) {
      direct_threw = true;
    }
    try {
      detail::assign(through, row.value(at, type));
    } catch (const std::runtime_error&) {
      through_threw = true;
    }
    EXPECT_EQ(direct_threw, through_threw);
    if (!direct_threw) {
      EXPECT_EQ(direct, through);
    }
  };
  int rows = 0;
  query_typed(uow, select_sql(), {}, [&](const TypedRow& row) {
    ++rows;
    for (size_t c = 0; c < kColumns.size(); ++c) {
      SCOPED_TRACE(kColumns[c] + " of row " + std::to_string(rows));
      const size_t at = c + 1;
      const ColumnType type = detail::column_of(sample_table(), kColumns[c]).type;
      same(row, at, type, std::string("before"));
      same(row, at, type, std::optional<std::string>("before"));
      same(row, at, type, std::optional<int>(-1));
      same(row, at, type, std::optional<int64_t>(-1));
      same(row, at, type, std::optional<double>(-1.5));
      same(row, at, type, std::optional<DateTime>(DateTime{2000, 1, 2, 3, 4, 5, 6}));
    }
  });
  EXPECT_EQ(rows, sqlite() ? 6 : 5);
}

TARVO_ON_BOTH_ENGINES(TypedRowsTest);

}  // namespace
}  // namespace typed_rows_pg
}  // namespace tarvo::db

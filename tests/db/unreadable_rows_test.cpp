// A row holding a date or date-time that is not one (SQLite keeps any text in any column: a hand
// edit, an older version's database) beside sound rows: every read of many rows leaves it
// out and goes on with the others, the log names it once however often it is read, and the read
// of that one row fails with its table, id and column.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "db/model.hpp"
#include "support/db_engines.hpp"

namespace tarvo::db {
namespace {

// The optional fields let the mending step store NULL in a damaged column and still get the row
// back.
struct Piece {
  int64_t id = 0;
  std::string name;
  std::optional<int> limit;
  std::optional<DateTime> created_at;
  std::optional<Date> day;
};

// Built once, on first use, and then shared by the model and create_all. The column named limit is
// an SQL keyword, so the statements made for this table work only if the name is quoted.
const Table& piece_table() {
  static const Table t{"piece",
                       {
                           {.name = "id", .type = ColumnType::integer, .primary_key = true},
                           {.name = "name", .type = ColumnType::string, .length = 80},
                           {.name = "limit", .type = ColumnType::integer},
                           {.name = "created_at", .type = ColumnType::datetime},
                           {.name = "day", .type = ColumnType::date},
                       },
                       {},
                       {},
                       {}};
  return t;
}

const Model<Piece>& pieces() {
  static const Model<Piece> m(piece_table(),
                              {
                                  {"name", &Piece::name},
                                  {"limit", &Piece::limit},
                                  {"created_at", &Piece::created_at},
                                  {"day", &Piece::day},
                              },
                              &Piece::id);
  return m;
}

class UnreadableRowsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the rest
    // would run on an engine that is not there.
    if (IsSkipped()) return;
    log::setup_panel_log(root().path("/panel.log"));
    create_all(database(), {&piece_table()});
    UnitOfWork uow(database());
    // The ids follow the order of insertion in a new table, so "b" becomes row 2, the one the test
    // damages, between two sound neighbours.
    for (const char* name : {"a", "b", "c"}) {
      Piece p;
      p.name = name;
      p.limit = 1;
      p.created_at = DateTime{2024, 3, 20, 12, 0, 0, 0};
      p.day = Date{2024, 3, 20};
      pieces().insert(uow, p);
    }
    uow.commit();
  }
  // gtest calls this after a skipped SetUp too, so it also runs when no log was set up.
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  static std::vector<std::string> names(const std::vector<Piece>& rows) {
    std::vector<std::string> out;
    for (const Piece& p : rows) out.push_back(p.name);
    return out;
  }
  size_t lines_with(const std::string& text) {
    const std::string log = root().read("/panel.log");
    size_t n = 0;
    // The search resumes one character further on, so it counts occurrences of the text, not
    // lines, and overlapping ones as well: "aa" is found twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_P(UnreadableRowsTest, ListsLeaveTheRowOutAndNameItOnceItsOwnReadFails) {
  struct Case {
    const char* column;
    const char* stored;
    const char* wanted;
  };
  // The second and third values have the right shape but name no real day (30 February, month 13),
  // so checking the pattern alone would let them through.
  const Case cases[] = {
      {"created_at", "garbage", "a date-time"},
      {"created_at", "2024-02-30 10:00:00", "a date-time"},
      {"day", "2024-13-99", "a date"},
  };
  using Read = std::function<std::vector<std::string>(UnitOfWork&, const std::string& column)>;
  // Each way of reading many rows is reduced to the names it yields, so one expectation serves
  // them all. The readers that take a column list ask for the damaged column; select and
  // for_each_joined ignore the argument.
  const std::vector<std::pair<const char*, Read>> reads = {
      {"select", [](UnitOfWork& u, const std::string&) { return names(pieces().select(u)); }},
      {"select_columns",
       [](UnitOfWork& u, const std::string& c) {
         return names(pieces().select_columns(u, {"name", c}, "ORDER BY id"));
       }},
      {"append_columns",
       [](UnitOfWork& u, const std::string& c) {
         std::vector<Piece> out;
         pieces().append_columns(u, {"name", c}, "ORDER BY id", {}, out);
         return names(out);
       }},
      {"for_each_columns",
       [](UnitOfWork& u, const std::string& c) {
         std::vector<Piece> out;
         pieces().for_each_columns(u, {"name", c}, "ORDER BY id", {},
                                   [&](const Piece& p) { out.push_back(p); });
         return names(out);
       }},
      {"stream_columns",
       [](UnitOfWork& u, const std::string& c) {
         std::vector<Piece> out;
         pieces().stream_columns(u, {"name", c}, "ORDER BY id", {},
                                 [&](const Piece& p) { out.push_back(p); });
         return names(out);
       }},
      {"for_each_joined",
       [](UnitOfWork& u, const std::string&) {
         std::vector<Piece> out;
         pieces().for_each_joined(u, {}, ", 1 AS one", "ORDER BY piece.id", {},
                                  [&](Piece p, const Row&) { out.push_back(std::move(p)); });
         return names(out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    ASSERT_TRUE(accepted([&](UnitOfWork& uow) {
      // Raw SQL goes round the model, whose fields take only DateTime and Date values and could
      // not carry this text.
      execute(uow, "UPDATE piece SET " + quote_identifier(c.column) + " = :v WHERE id = 2",
              {{"v", std::string(c.stored)}});
    }));
    UnitOfWork uow(database());
    for (const auto& [name, read] : reads) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read(uow, c.column), (std::vector<std::string>{"a", "c"}));
    }
    // A read that does not take the column keeps the row.
    EXPECT_EQ(names(pieces().select_columns(uow, {"name"}, "ORDER BY id")),
              (std::vector<std::string>{"a", "b", "c"}));
    // The count still includes the damaged row, so it is 3 where the lists above give 2 names.
    EXPECT_EQ(pieces().count(uow), 3);
    try {
      pieces().get(uow, 2);
      // Reached only when get returns. The failure is not fatal, so the remaining checks and cases
      // still run.
      ADD_FAILURE() << "the row was read";
    } catch (const UnreadableRow& e) {
      EXPECT_EQ(e.table(), "piece");
      EXPECT_EQ(e.id(), 2);
      EXPECT_EQ(e.name(), "b");
      EXPECT_EQ(e.column(), c.column);
      // For the first case this is "The row 2 (b) of table piece cannot be read: its created_at
      // holds garbage, not a date-time".
      EXPECT_EQ(std::string(e.what()), "The row 2 (b) of table piece cannot be read: its " +
                                           std::string(c.column) + " holds " + c.stored + ", not " +
                                           c.wanted);
    }
    EXPECT_TRUE(pieces().get(uow, 1));
    // Six reads have left the row out by now, yet one line is expected. The text includes the
    // stored value, so "2024-02-30 10:00:00" needs a line of its own although "garbage" was
    // already logged for the same row and column.
    EXPECT_EQ(lines_with("The row 2 (b) of table piece cannot be read and is left out: its " +
                         std::string(c.column) + " holds " + c.stored + ", not " + c.wanted),
              1u);
    uow.commit();
    // Mended, the row is read again.
    ASSERT_TRUE(accepted([&](UnitOfWork& w) {
      // NULL is sound for either column, so the next case also starts with three readable rows.
      execute(w, "UPDATE piece SET " + quote_identifier(c.column) + " = NULL WHERE id = 2");
    }));
    UnitOfWork again(database());
    EXPECT_EQ(names(pieces().select(again, "ORDER BY id")),
              (std::vector<std::string>{"a", "b", "c"}));
  }
}

// On PostgreSQL a typed column holds only values of its kind: such rows come from SQLite alone.
INSTANTIATE_TEST_SUITE_P(Engines, UnreadableRowsTest, ::testing::Values(Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace tarvo::db

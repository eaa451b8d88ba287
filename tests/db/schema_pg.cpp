#include "db/schema.hpp"

#include <soci/soci.h>

#include <gtest/gtest.h>

#include "support/db_engines.hpp"

namespace tarvo::db {
namespace {

// A small pair of tables with every kind of column, key, constraint and index.
Table owner_table() {
  Table t;
  t.name = "sub_admin";
  t.columns = {
      {.name = "id", .type = ColumnType::integer, .primary_key = true},
      {.name = "username",
       .type = ColumnType::string,
       .length = 80,
       .required = true,
       .unique = true},
      {.name = "quota", .type = ColumnType::numeric},
  };
  return t;
}

Table user_table() {
  Table t;
  t.name = "user";  // reserved on PostgreSQL
  t.columns = {
      {.name = "id", .type = ColumnType::integer, .primary_key = true},
      {.name = "username", .type = ColumnType::string, .length = 80, .required = true},
      {.name = "bytes", .type = ColumnType::big_integer},
      {.name = "enabled", .type = ColumnType::boolean},
      {.name = "ratio", .type = ColumnType::floating},
      {.name = "notes", .type = ColumnType::text},
      {.name = "day", .type = ColumnType::date},
      {.name = "expiry_date", .type = ColumnType::datetime, .indexed = true},
      {.name = "sub_admin_id", .type = ColumnType::integer, .references = "sub_admin.id"},
  };
  t.unique_constraints = {{"_user_name_day_uc", {"username", "day"}}};
  t.indexes = {{"idx_user_bytes", {"bytes", "username"}, false}};
  return t;
}

class SchemaTest : public testing::EngineTest {};

TEST_P(SchemaTest, CreateAllMakesMissingTablesOnceWithTheirTypesAndIndexes) {
  Table owner = owner_table(), user = user_table();
  // The user table is listed first, but its foreign key needs sub_admin.
  EXPECT_EQ(create_all(database(), {&user, &owner}),
            (std::vector<std::string>{"sub_admin", "user"}));
  EXPECT_TRUE(create_all(database(), {&user, &owner}).empty());

  UnitOfWork uow(database());
  Inspector inspector(uow.raw(), engine());
  EXPECT_TRUE(inspector.has_table("user"));
  EXPECT_FALSE(inspector.has_table("missing"));
  EXPECT_THROW(inspector.columns("missing"), std::runtime_error);

  std::vector<std::string> types;
  for (const auto& c : inspector.columns("user")) types.push_back(c.name + " " + c.type);
  bool pg = engine() == Engine::postgres;
  EXPECT_EQ(types, (std::vector<std::string>{
                       "id INTEGER", "username VARCHAR(80)", "bytes BIGINT", "enabled BOOLEAN",
                       pg ? "ratio DOUBLE PRECISION" : "ratio FLOAT", "notes TEXT", "day DATE",
                       pg ? "expiry_date TIMESTAMP WITHOUT TIME ZONE" : "expiry_date DATETIME",
                       "sub_admin_id INTEGER"}));
  for (const auto& c : inspector.columns("sub_admin")) {
    if (c.name == "quota") {
      EXPECT_EQ(c.type, "NUMERIC(14, 2)");
    }
  }
  auto indexes = inspector.indexes("user");
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0].name, "idx_user_bytes");
  EXPECT_EQ(indexes[0].columns, (std::vector<std::string>{"bytes", "username"}));
  EXPECT_EQ(indexes[1].name, "ix_user_expiry_date");
  EXPECT_FALSE(indexes[1].unique);

  // The keys work: ids are assigned, and the unique constraints hold.
  soci::session& s = uow.sql();
  s << "INSERT INTO sub_admin (username) VALUES ('r1')";
  s << "INSERT INTO \"user\" (username, day, sub_admin_id) VALUES ('a', '2024-03-20', 1)";
  s << "INSERT INTO \"user\" (username, day) VALUES ('a', '2024-03-21')";
  int max_id = 0;
  s << "SELECT max(id) FROM \"user\"", soci::into(max_id);
  EXPECT_EQ(max_id, 2);
  uow.commit();
  EXPECT_THROW(uow.sql() << "INSERT INTO sub_admin (username) VALUES ('r1')", soci::soci_error);
}

TEST_P(SchemaTest, ExistingTablesAreLeftAlone) {
  {
    UnitOfWork uow(database());
    uow.sql() << "CREATE TABLE sub_admin (id INTEGER NOT NULL, PRIMARY KEY (id))";
    uow.commit();
  }
  Table owner = owner_table();
  EXPECT_TRUE(create_all(database(), {&owner}).empty());
  UnitOfWork uow(database());
  EXPECT_EQ(Inspector(uow.raw(), engine()).column_names("sub_admin"),
            (std::vector<std::string>{"id"}));
}

TARVO_ON_BOTH_ENGINES(SchemaTest);

}  // namespace
}  // namespace tarvo::db

#pragma once
// Declared tables as data, the DDL each engine gets for them, the general table creation and
// the view of the live schema (tables, columns, indexes).
#include <string>
#include <vector>

#include "db/database.hpp"

namespace soci {
class session;
}

namespace tarvo::db {

enum class ColumnType {
  integer,      // INTEGER
  big_integer,  // BIGINT
  string,       // VARCHAR(length)
  text,         // TEXT
  boolean,      // BOOLEAN (0/1 on SQLite)
  floating,     // FLOAT
  numeric,      // NUMERIC(precision, scale)
  date,         // DATE
  datetime,     // TIMESTAMP WITHOUT TIME ZONE / DATETIME
  datetime_tz,  // TIMESTAMP WITH TIME ZONE / DATETIME; members hold UTC fields
  json,         // JSONB / JSON: a document, written and read as its JSON text
};

// What an insert that leaves a column out (or gives it null) stores there instead.
enum class ColumnDefault {
  none,
  constant,   // Column::default_value, read as the column's type
  now_local,  // the time of the insert, local
  now_utc,    // the time of the insert, UTC
};

struct Column {
  std::string name{};
  ColumnType type = ColumnType::integer;
  int length = 0;  // string
  int precision = 14;
  int scale = 2;
  bool primary_key = false;  // an "id" key the database assigns (serial on PostgreSQL)
  bool required = false;     // NOT NULL
  bool unique = false;       // UNIQUE (column)
  bool indexed = false;      // an index of its own, ix_<table>_<column>
  std::string references{};  // "table.column" for a foreign key, or ""
  ColumnDefault insert_default = ColumnDefault::none;
  // The constant default in its plain text form ("true"/"false", decimal numbers, the text).
  std::string default_value{};
};

struct UniqueConstraint {
  std::string name;  // "" for an unnamed one
  std::vector<std::string> columns;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<UniqueConstraint> unique_constraints;
  std::vector<Index> indexes;
  // A key of several columns (plain association tables); empty when a column is the key.
  std::vector<std::string> composite_key;
  // PostgreSQL: the share of each page (10 to 100 %) that inserts fill, the rest kept for the
  // updated versions of its rows; 0 for the engine's default (100). SQLite has no such setting.
  int fill_factor = 0;
};

// An identifier as the engine needs it: quoted when it is a reserved word ("user").
std::string quote_identifier(const std::string& name);

// The SQL type of a column on an engine ("VARCHAR(80)", "TIMESTAMP WITHOUT TIME ZONE", ...).
std::string column_sql_type(const Column& column, Engine engine);

// CREATE TABLE (on PostgreSQL with the table's fill factor) and its CREATE INDEX statements, in
// order.
std::vector<std::string> create_table_statements(const Table& table, Engine engine);

// The live schema through one connection.
class Inspector {
 public:
  Inspector(soci::session& session, Engine engine) : session_(session), engine_(engine) {}

  struct ColumnInfo {
    std::string name;
    std::string type;  // as the engine reports it, upper case ("VARCHAR(80)", "INTEGER", ...)
  };
  struct IndexInfo {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
  };

  bool has_table(const std::string& table);
  // Throws std::runtime_error for a table that does not exist.
  std::vector<ColumnInfo> columns(const std::string& table);
  std::vector<std::string> column_names(const std::string& table);
  // Named indexes (not those behind primary keys or unique constraints).
  std::vector<IndexInfo> indexes(const std::string& table);

 private:
  soci::session& session_;
  Engine engine_;
};

// Creates every table of `tables` that the database lacks, with its columns, keys, constraints
// and indexes; tables a foreign key names are created first. Existing tables are left as they
// are. Errors are not caught. Returns the names of the tables it created.
std::vector<std::string> create_all(Database& db, const std::vector<const Table*>& tables);

// Creates one table (and its indexes) on the connection.
void create_table(soci::session& session, Engine engine, const Table& table);

}  // namespace tarvo::db

/*
 * Turns table descriptions into SQL for SQLite or PostgreSQL, and reads back from the database
 * which tables, columns and indexes exist. create_all() ties both together: it orders the tables
 * by their foreign keys, asks the Inspector which are missing, and runs create_table_statements()
 * for those in one unit of work. The Inspector sends its catalog queries through text_rows(),
 * which turns every value into text, so the code above it handles both engines alike. Existing
 * tables are checked by name only and are left as they are, even if their columns differ.
 */
#include "db/schema.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "db/soci_rows.hpp"

namespace tarvo::db {
namespace {

// The words PostgreSQL reserves (its "reserved" key words, which SQLite mostly reserves too).
const std::set<std::string>& reserved_words() {
  static const std::set<std::string> words = {"all",          "analyse",
                                              "analyze",      "and",
                                              "any",          "array",
                                              "as",           "asc",
                                              "asymmetric",   "both",
                                              "case",         "cast",
                                              "check",        "collate",
                                              "column",       "constraint",
                                              "create",       "current_catalog",
                                              "current_date", "current_role",
                                              "current_time", "current_timestamp",
                                              "current_user", "default",
                                              "deferrable",   "desc",
                                              "distinct",     "do",
                                              "else",         "end",
                                              "except",       "false",
                                              "fetch",        "for",
                                              "foreign",      "from",
                                              "grant",        "group",
                                              "having",       "in",
                                              "initially",    "intersect",
                                              "into",         "lateral",
                                              "leading",      "limit",
                                              "localtime",    "localtimestamp",
                                              "not",          "null",
                                              "offset",       "on",
                                              "only",         "or",
                                              "order",        "placing",
                                              "primary",      "references",
                                              "returning",    "select",
                                              "session_user", "some",
                                              "symmetric",    "table",
                                              "then",         "to",
                                              "trailing",     "true",
                                              "union",        "unique",
                                              "user",         "using",
                                              "variadic",     "when",
                                              "where",        "window",
                                              "with"};
  return words;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(quote_identifier(n));
  return join(q, ", ");
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Every row of a query with one bound text, each column read as text ("" for NULL).
std::vector<std::vector<std::string>> text_rows(soci::session& s, const std::string& sql,
                                                const std::string& param) {
  std::vector<std::vector<std::string>> out;
  soci::row row;
  soci::statement st = (s.prepare << sql, soci::use(param), soci::into(row));
  // execute(true) also fetches the first row, hence the do-while: fetching before the first pass
  // would skip that row. False means there was no row.
  if (!st.execute(true)) return out;
  sqlite_api::sqlite3_stmt* sqlite =
      s.get_backend_name() == "sqlite3" ? sqlite_statement(st) : nullptr;
  do {
    std::vector<std::string> values;
    for (size_t i = 0; i < row.size(); ++i) {
      // Checked first, because SOCI throws when a NULL is read as a plain value.
      if (row.get_indicator(i) == soci::i_null) {
        values.emplace_back();
        continue;
      }
      // SOCI's get<T>() throws unless T fits the column's type, so the reported type picks the
      // call. The same catalog column may arrive as a different integer type on each engine.
      switch (row.get_properties(i).get_data_type()) {
        case soci::dt_integer:
        case soci::dt_long_long:
          values.push_back(std::to_string(row_integer(row, i, sqlite)));
          break;
        case soci::dt_unsigned_long_long:
          values.push_back(std::to_string(row.get<unsigned long long>(i)));
          break;
        case soci::dt_double:
          values.push_back(std::to_string(row.get<double>(i)));
          break;
        default:
          values.push_back(row.get<std::string>(i));
      }
    }
    out.push_back(std::move(values));
  } while (st.fetch());
  return out;
}

}  // namespace

// Only an exact match is quoted: `user` becomes "user" in double quotes, `users` stays bare.
// Statements that name a table or column should all go through here, so that a reserved name is
// written alike when it is made and when it is used.
std::string quote_identifier(const std::string& name) {
  return reserved_words().count(name) ? "\"" + name + "\"" : name;
}

std::string column_sql_type(const Column& c, Engine engine) {
  bool pg = engine == Engine::postgres;
  switch (c.type) {
    case ColumnType::integer:
      // SERIAL makes PostgreSQL create a sequence that fills in the id. SQLite needs no such type,
      // as an INTEGER key is numbered from its row id.
      return pg && c.primary_key ? "SERIAL" : "INTEGER";
    case ColumnType::big_integer:
      // SQLite numbers rows itself only for an INTEGER key (its row id, 64 bits wide).
      if (c.primary_key) return pg ? "BIGSERIAL" : "INTEGER";
      return "BIGINT";
    case ColumnType::string:
      return "VARCHAR(" + std::to_string(c.length) + ")";
    case ColumnType::text:
      return "TEXT";
    case ColumnType::boolean:
      return "BOOLEAN";
    case ColumnType::floating:
      return "FLOAT";
    case ColumnType::numeric:
      return "NUMERIC(" + std::to_string(c.precision) + ", " + std::to_string(c.scale) + ")";
    case ColumnType::date:
      return "DATE";
    case ColumnType::datetime:
      return pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
    case ColumnType::datetime_tz:
      return pg ? "TIMESTAMP WITH TIME ZONE" : "DATETIME";
    case ColumnType::json:
      return pg ? "JSONB" : "JSON";
  }
  // Reached only by a value outside the enum's cases. The switch has no default, so compilers can
  // warn when a new column type is not handled.
  return "TEXT";
}

// The CREATE TABLE comes first and the indexes after it, so the statements must run in the order
// returned. Constraints are written as separate items behind the columns, which lets keys and
// unique sets span several columns.
std::vector<std::string> create_table_statements(const Table& t, Engine engine) {
  std::vector<std::string> items;
  std::vector<std::string> key;
  for (const auto& c : t.columns) {
    std::string item = quote_identifier(c.name) + " " + column_sql_type(c, engine);
    if (c.required || c.primary_key) item += " NOT NULL";
    items.push_back(item);
    if (c.primary_key) key.push_back(c.name);
  }
  // A composite key replaces the columns marked as primary key; the two are not merged.
  if (!t.composite_key.empty()) key = t.composite_key;
  // SQLite still takes a key column as the row id when the key is declared here rather than beside
  // the column, as long as it is the only key column and its type is exactly INTEGER.
  if (!key.empty()) items.push_back("PRIMARY KEY (" + quoted_list(key) + ")");
  for (const auto& c : t.columns) {
    if (c.unique) items.push_back("UNIQUE (" + quote_identifier(c.name) + ")");
  }
  for (const auto& u : t.unique_constraints) {
    // Without a name the database picks one itself.
    items.push_back((u.name.empty() ? "" : "CONSTRAINT " + u.name + " ") + "UNIQUE (" +
                    quoted_list(u.columns) + ")");
  }
  for (const auto& c : t.columns) {
    if (c.references.empty()) continue;
    // `references` has the form "table.column": "users.id" gives REFERENCES users (id). Each half
    // is quoted on its own, since either may be a reserved word.
    auto dot = c.references.find('.');
    items.push_back("FOREIGN KEY(" + quote_identifier(c.name) + ") REFERENCES " +
                    quote_identifier(c.references.substr(0, dot)) + " (" +
                    quote_identifier(c.references.substr(dot + 1)) + ")");
  }
  std::vector<std::string> out;
  std::string storage;
  // SQLite has no such storage option and would reject the clause. At 0 or below PostgreSQL keeps
  // its default.
  if (engine == Engine::postgres && t.fill_factor > 0) {
    storage = " WITH (fillfactor = " + std::to_string(t.fill_factor) + ")";
  }
  out.push_back("CREATE TABLE " + quote_identifier(t.name) + " (\n\t" + join(items, ", \n\t") +
                "\n)" + storage);
  for (const auto& c : t.columns) {
    if (!c.indexed) continue;
    // An indexed column `email` of `users` gets the index ix_users_email. The table's name goes in
    // unquoted, as the prefix already keeps the whole from being a reserved word.
    out.push_back("CREATE INDEX ix_" + t.name + "_" + c.name + " ON " + quote_identifier(t.name) +
                  " (" + quote_identifier(c.name) + ")");
  }
  for (const auto& i : t.indexes) {
    out.push_back(std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " + i.name +
                  " ON " + quote_identifier(t.name) + " (" + quoted_list(i.columns) + ")");
  }
  return out;
}

// ---- Inspector ----

bool Inspector::has_table(const std::string& table) {
  // PostgreSQL is asked about the current schema only, so a table of the same name in another
  // schema does not count. Its information_schema.tables also lists views; on SQLite the type
  // filter leaves them out.
  const char* sql = engine_ == Engine::sqlite
                        ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :t"
                        : "SELECT table_name FROM information_schema.tables "
                          "WHERE table_schema = current_schema() AND table_name = :t";
  return !text_rows(session_, sql, table).empty();
}

std::vector<Inspector::ColumnInfo> Inspector::columns(const std::string& table) {
  std::vector<ColumnInfo> out;
  if (engine_ == Engine::sqlite) {
    for (auto& r :
         text_rows(session_, "SELECT name, type FROM pragma_table_info(:t) ORDER BY cid", table)) {
      out.push_back({r[0], upper(r[1])});
    }
  } else {
    for (auto& r : text_rows(session_,
                             "SELECT column_name, data_type, character_maximum_length, "
                             "numeric_precision, numeric_scale FROM information_schema.columns "
                             "WHERE table_schema = current_schema() AND table_name = :t "
                             "ORDER BY ordinal_position",
                             table)) {
      std::string type = upper(r[1]);
      // Brought to the spelling column_sql_type() uses: "character varying" with length 64 becomes
      // VARCHAR(64), and numeric with 10 and 2 becomes NUMERIC(10, 2). A missing length or
      // precision is NULL, which text_rows() gives as "", and then the bare type name stays.
      if (type == "CHARACTER VARYING") type = r[2].empty() ? "VARCHAR" : "VARCHAR(" + r[2] + ")";
      if (type == "NUMERIC" && !r[3].empty()) type = "NUMERIC(" + r[3] + ", " + r[4] + ")";
      out.push_back({r[0], type});
    }
  }
  // Neither query fails for an unknown table; both just return no rows. The throw keeps callers
  // from taking a missing table for one without columns.
  if (out.empty()) throw std::runtime_error("no such table: " + table);
  return out;
}

std::vector<std::string> Inspector::column_names(const std::string& table) {
  std::vector<std::string> names;
  for (auto& c : columns(table)) names.push_back(c.name);
  return names;
}

std::vector<Inspector::IndexInfo> Inspector::indexes(const std::string& table) {
  std::vector<IndexInfo> out;
  std::vector<std::vector<std::string>> rows;
  if (engine_ == Engine::sqlite) {
    // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite builds itself
    // for UNIQUE and PRIMARY KEY.
    rows = text_rows(session_,
                     "SELECT il.name, il.\"unique\", ii.name FROM pragma_index_list(:t) AS il "
                     "JOIN pragma_index_info(il.name) AS ii WHERE il.origin = 'c' "
                     "ORDER BY il.name, ii.seqno",
                     table);
  } else {
    // The same choice as on SQLite: indexes behind a primary key or another constraint are left
    // out. The join through ANY loses the order of the columns, so array_position puts them back
    // in the index's own order.
    rows = text_rows(session_,
                     "SELECT i.relname, CASE WHEN ix.indisunique THEN 1 ELSE 0 END, a.attname "
                     "FROM pg_class t JOIN pg_index ix ON t.oid = ix.indrelid "
                     "JOIN pg_class i ON i.oid = ix.indexrelid "
                     "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY(ix.indkey) "
                     "WHERE t.relname = :t AND t.relnamespace = current_schema()::regnamespace "
                     "AND NOT ix.indisprimary AND NOT EXISTS "
                     "(SELECT 1 FROM pg_constraint c WHERE c.conindid = ix.indexrelid) "
                     "ORDER BY i.relname, array_position(ix.indkey::int2[], a.attnum)",
                     table);
  }
  for (auto& r : rows) {
    // There is one row per index column, and a new name starts a new index. The rows (ix_a, 1, x),
    // (ix_a, 1, y), (ix_b, 0, z) give ix_a unique over x and y, and ix_b over z. This relies on
    // both queries sorting by index name first.
    if (out.empty() || out.back().name != r[0]) out.push_back({r[0], {}, r[1] == "1"});
    out.back().columns.push_back(r[2]);
  }
  return out;
}

// ---- Table creation ----

void create_table(soci::session& session, Engine engine, const Table& table) {
  // Without IF NOT EXISTS, a table that is already there makes this throw. The statements run on
  // the caller's session, and committing them is left to the caller.
  for (const auto& sql : create_table_statements(table, engine)) session << sql;
}

std::vector<std::string> create_all(Database& db, const std::vector<const Table*>& tables) {
  // Order: a table after the tables its foreign keys name (when they are in the list).
  std::map<std::string, const Table*> by_name;
  for (const auto* t : tables) by_name[t->name] = t;
  std::vector<const Table*> ordered;
  std::set<std::string> placed, visiting;
  // Walks depth first: a table is added once the tables it refers to were added. With `orders`
  // referring to `users`, the list {orders, users} comes out as users, orders. `visiting` ends the
  // recursion when foreign keys form a circle.
  std::function<void(const Table*)> place = [&](const Table* t) {
    if (placed.count(t->name) || visiting.count(t->name)) return;
    visiting.insert(t->name);
    for (const auto& c : t->columns) {
      if (c.references.empty()) continue;
      // A referenced table that is not in the list is passed over here, so it must exist already
      // where the engine checks that at creation.
      auto it = by_name.find(c.references.substr(0, c.references.find('.')));
      if (it != by_name.end() && it->second != t) place(it->second);
    }
    visiting.erase(t->name);
    placed.insert(t->name);
    ordered.push_back(t);
  };
  for (const auto* t : tables) place(t);

  std::vector<std::string> created;
  UnitOfWork uow(db);
  // The Inspector looks through the same unit of work that later creates the tables, so both see
  // one state of the database.
  Inspector inspector(uow.raw(), db.engine());
  std::vector<const Table*> missing;
  for (const auto* t : ordered) {
    if (!inspector.has_table(t->name)) missing.push_back(t);
  }
  // Nothing was written, so there is nothing to commit.
  if (missing.empty()) return created;
  soci::session& s = uow.sql();
  for (const auto* t : missing) {
    create_table(s, db.engine(), *t);
    created.push_back(t->name);
  }
  // One commit covers all the new tables. The names are returned only after it, in the order of
  // creation; a statement that throws leaves this function before the commit.
  uow.commit();
  return created;
}

}  // namespace tarvo::db

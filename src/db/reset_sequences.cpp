#include "db/reset_sequences.hpp"

#include "db/model.hpp"
#include "db/sql_quote.hpp"

namespace tarvo::db {
namespace {

std::vector<std::string> tables_with_id(UnitOfWork& uow) {
  const char* sql =
      uow.database().is_postgres()
          ? "SELECT c.table_name AS name FROM information_schema.columns c JOIN "
            "information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = "
            "c.table_name WHERE c.table_schema = current_schema() AND c.column_name = 'id' AND "
            "t.table_type = 'BASE TABLE' ORDER BY c.table_name"
          : "SELECT m.name AS name FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE "
            "m.type = 'table' AND p.name = 'id' ORDER BY m.name";
  std::vector<std::string> names;
  for (const Row& row : query(uow, sql)) {
    if (const auto& name = row["name"]) names.push_back(*name);
  }
  uow.commit();
  return names;
}

}  // namespace

void reset_sequences_safe(Database& db, bool never_lower) {
  UnitOfWork uow(db);
  for (const std::string& table : tables_with_id(uow)) {
    const std::string name = sql_quoted(table, '"');
    try {
      // The sequence's owner is looked up by the bound, quoted name; the name in FROM is the
      // same identifier, quoted. Beside live writers the sequence is only moved when the stored
      // rows reached it (the test costs one id): setting it to a value that it handed out
      // meanwhile would give that id a second time.
      const std::string sql =
          never_lower ? "SELECT setval(pg_get_serial_sequence(:t, 'id'), top.m, true) FROM (SELECT "
                        "max(id) AS m FROM " +
                            name + ") top WHERE top.m >= nextval(pg_get_serial_sequence(:t, 'id'))"
                      : "SELECT setval(pg_get_serial_sequence(:t, 'id'), coalesce(max(id), 0) + 1, "
                        "false) FROM " +
                            name;
      query(uow, sql, {{"t", name}});
      uow.mark_written();
      uow.commit();
    } catch (const std::exception&) {
      try {
        uow.rollback();
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace tarvo::db

#include "db/reset_sequences.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_move_hook;

// The largest id of a table's rows and the value its sequence hands out next (read, not drawn):
// the rows are read before the sequence, so every id the sequence gave to a row they show lies
// below the value read. Nothing for a table without rows.
std::optional<std::pair<std::int64_t, std::int64_t>> standing(UnitOfWork& uow,
                                                              const std::string& quoted_table,
                                                              const std::string& sequence) {
  const std::vector<Row> top = query(uow, "SELECT max(id) AS m FROM " + quoted_table);
  if (top.empty() || !top[0].integer("m")) return std::nullopt;
  const std::vector<Row> state = query(
      uow, "SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END AS next FROM " +
               sequence);
  if (state.empty() || !state[0].integer("next")) return std::nullopt;
  return std::pair{*top[0].integer("m"), *state[0].integer("next")};
}

// Beside live writers: the sequence is moved only when the stored rows reached the value it hands
// out next, and then to just past them. A sequence past the rows stays so (it only climbs, and
// new rows take their ids from it), which a first look without a lock tells. One behind them is
// read again and moved under the table's lock: a writer that drew from it between the reading
// and the move would otherwise have its id handed out a second time. The lock waits for the
// writers that drew an id already and holds the others for that moment.
void move_past_rows(UnitOfWork& uow, const std::string& quoted_table) {
  const std::vector<Row> owner =
      query(uow, "SELECT pg_get_serial_sequence(:t, 'id') AS s", {{"t", quoted_table}});
  if (owner.empty() || !owner[0]["s"]) return;  // no sequence behind the id
  // The sequence's name as the catalog gives it, quoted where it needs to be.
  const std::string sequence = *owner[0]["s"];
  const auto first = standing(uow, quoted_table, sequence);
  if (!first || first->first < first->second) return;
  execute(uow, "LOCK TABLE " + quoted_table + " IN SHARE ROW EXCLUSIVE MODE");
  const auto now = standing(uow, quoted_table, sequence);
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_move_hook;
    }
    if (hook) hook(quoted_table);
  }
  if (!now || now->first < now->second) return;
  query(uow, "SELECT setval(CAST(:s AS regclass), :m, true)", {{"s", sequence}, {"m", now->first}});
}

}  // namespace

void set_sequence_move_hook(std::function<void(const std::string& quoted_table)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_move_hook = std::move(hook);
}

void reset_sequences_safe(Database& db, bool never_lower) {
  UnitOfWork uow(db);
  for (const std::string& table : tables_with_id(uow)) {
    const std::string name = sql_quoted(table, '"');
    try {
      // The sequence's owner is looked up by the bound, quoted name; the name in FROM is the
      // same identifier, quoted.
      if (never_lower) {
        move_past_rows(uow, name);
      } else {
        query(uow,
              "SELECT setval(pg_get_serial_sequence(:t, 'id'), coalesce(max(id), 0) + 1, false) "
              "FROM " +
                  name,
              {{"t", name}});
      }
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

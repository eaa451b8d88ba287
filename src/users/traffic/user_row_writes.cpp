#include "users/traffic/user_row_writes.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/model/users.hpp"
#include "db/schema.hpp"

namespace tarvo::traffic {
namespace {

// Users of one statement: on PostgreSQL large enough that the round trips of a big tick are
// few, small enough that a statement's text and values stay a few hundred kilobytes. SQLite has
// no round trips, but looks each named parameter up among those before it when it parses a
// statement: there a few dozen users, so that the statement of a run of another length (as the
// commits between a tick's disables leave) is still cheap to prepare.
constexpr size_t kRowsPerStatement = 500;
constexpr size_t kRowsPerSqliteStatement = 50;

// The SQL type a value of a `user` column is cast to on PostgreSQL, where the values of a
// VALUES list are otherwise read as text; "" for a column the table does not declare (the
// statement then fails as a write of that column would).
std::string postgres_type(const std::string& column) {
  for (const db::Column& c : core::user_table().columns) {
    if (c.name != column) continue;
    return c.primary_key ? "BIGINT" : db::column_sql_type(c, db::Engine::postgres);
  }
  return "";
}

std::string cast(const std::string& placeholder, const std::string& type) {
  return type.empty() ? placeholder : "CAST(" + placeholder + " AS " + type + ")";
}

}  // namespace

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void UserRowWrites::add_traffic_of(int64_t user_id, int64_t download_delta, int64_t upload_delta) {
  Pending& p = pending_[user_id];
  p.counters = true;
  p.download_delta = saturating_add(p.download_delta, download_delta);
  p.upload_delta = saturating_add(p.upload_delta, upload_delta);
}

void UserRowWrites::set_of(int64_t user_id, const std::string& column, db::Value value) {
  Pending& p = pending_[user_id];
  // Kept in name order, so that users who change the same columns share one statement.
  auto it = std::lower_bound(
      p.columns.begin(), p.columns.end(), column,
      [](const auto& entry, const std::string& name) { return entry.first < name; });
  if (it != p.columns.end() && it->first == column) {
    it->second = std::move(value);
    return;
  }
  p.columns.emplace(it, column, std::move(value));
}

bool UserRowWrites::same_columns(const Pending& a, const Pending& b) {
  if (a.counters != b.counters || a.columns.size() != b.columns.size()) return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    if (a.columns[i].first != b.columns[i].first) return false;
  }
  return true;
}

void UserRowWrites::write(db::UnitOfWork& uow) {
  if (pending_.empty()) return;
  uow.begin_write();
  const bool pg = uow.database().engine() == db::Engine::postgres;
  // Full statements of one column set share their text, which is prepared once; the next run of
  // the same columns and length (most runs of a tick) takes the last statement without making
  // its text again.
  std::map<std::string, std::unique_ptr<db::RepeatedStatement>> statements;
  db::RepeatedStatement* last = nullptr;
  Pending last_shape;
  size_t last_rows = 0;
  while (!pending_.empty()) {
    // The next users in id order that change the same columns.
    auto first = pending_.begin();
    auto end = std::next(first);
    size_t rows = 1;
    const size_t most = pg ? kRowsPerStatement : kRowsPerSqliteStatement;
    while (end != pending_.end() && rows < most && same_columns(first->second, end->second)) {
      ++end;
      ++rows;
    }
    // On SQLite a shorter run (the few users a tick's disables leave between two commits)
    // goes user by user, through the one statement every such user shares.
    if (!pg && rows < most) {
      end = std::next(first);
      rows = 1;
    }
    const Pending& shape = first->second;
    if (!shape.counters && shape.columns.empty()) {
      pending_.erase(first, end);
      continue;
    }
    if (!last || rows != last_rows || !same_columns(last_shape, shape)) {
      std::string sql = statement_text(shape, rows, pg);
      std::unique_ptr<db::RepeatedStatement>& statement = statements[sql];
      if (!statement) statement = std::make_unique<db::RepeatedStatement>(uow, std::move(sql));
      last = statement.get();
      last_rows = rows;
      last_shape.counters = shape.counters;
      last_shape.columns.clear();
      for (const auto& column : shape.columns)
        last_shape.columns.emplace_back(column.first, db::Value{});
    }
    db::Params params;
    params.reserve(rows * (1 + (shape.counters ? 2 : 0) + shape.columns.size()));
    size_t row = 0;
    for (auto it = first; it != end; ++it, ++row) {
      const std::string n = std::to_string(row);
      params.emplace_back("i" + n, it->first);
      if (shape.counters) {
        params.emplace_back("d" + n, it->second.download_delta);
        params.emplace_back("u" + n, it->second.upload_delta);
      }
      for (size_t c = 0; c < it->second.columns.size(); ++c) {
        params.emplace_back("c" + n + "_" + std::to_string(c), it->second.columns[c].second);
      }
    }
    last->run(params);
    pending_.erase(first, end);
  }
}

// One UPDATE of `rows` users who change the columns of `shape`: the values as a VALUES list
// joined to the rows by id. On PostgreSQL the rows are locked first in id order (a sub-select
// that locks them sorted), as one UPDATE per user in id order would, so that writers who take
// user rows in id order never wait on each other in a ring. The lock is the one such an UPDATE
// takes (FOR NO KEY UPDATE): rows that refer to these users can still be inserted meanwhile.
std::string UserRowWrites::statement_text(const Pending& shape, size_t rows, bool pg) {
  if (!pg && rows == 1) return single_row_text(shape);
  std::vector<std::string> types;  // PostgreSQL casts of the first row's values
  std::string names = "id";
  if (pg) types.push_back("BIGINT");
  if (shape.counters) {
    names += ", dd, du";
    if (pg) types.insert(types.end(), {"BIGINT", "BIGINT"});
  }
  for (size_t c = 0; c < shape.columns.size(); ++c) {
    names += ", c" + std::to_string(c);
    if (pg) types.push_back(postgres_type(shape.columns[c].first));
  }
  std::string values;
  for (size_t row = 0; row < rows; ++row) {
    const std::string n = std::to_string(row);
    std::vector<std::string> holders{":i" + n};
    if (shape.counters) holders.insert(holders.end(), {":d" + n, ":u" + n});
    for (size_t c = 0; c < shape.columns.size(); ++c) {
      holders.push_back(":c" + n + "_" + std::to_string(c));
    }
    values += row ? ", (" : "(";
    for (size_t k = 0; k < holders.size(); ++k) {
      // The types of a VALUES list follow its first row.
      values += (k ? ", " : "") + (pg && row == 0 ? cast(holders[k], types[k]) : holders[k]);
    }
    values += ")";
  }
  std::string sets;
  if (shape.counters) {
    sets =
        "download_bytes = COALESCE(u.download_bytes, 0) + v.dd, "
        "upload_bytes = COALESCE(u.upload_bytes, 0) + v.du";
  }
  for (size_t c = 0; c < shape.columns.size(); ++c) {
    sets += (sets.empty() ? "" : ", ") + db::quote_identifier(shape.columns[c].first) + " = v.c" +
            std::to_string(c);
  }
  const std::string user = db::quote_identifier("user");
  std::string from = pg ? "(SELECT w.* FROM w JOIN " + user +
                              " AS l ON l.id = w.id ORDER BY l.id FOR NO KEY UPDATE OF l) AS v"
                        : "w AS v";
  return "WITH w(" + names + ") AS (VALUES " + values + ") UPDATE " + user + " AS u SET " + sets +
         " FROM " + from + " WHERE u.id = v.id";
}

// The UPDATE of one user, with the names of the first row of statement_text().
std::string UserRowWrites::single_row_text(const Pending& shape) {
  std::string sets;
  if (shape.counters) {
    sets =
        "download_bytes = COALESCE(download_bytes, 0) + :d0, "
        "upload_bytes = COALESCE(upload_bytes, 0) + :u0";
  }
  for (size_t c = 0; c < shape.columns.size(); ++c) {
    sets += (sets.empty() ? "" : ", ") + db::quote_identifier(shape.columns[c].first) + " = :c0_" +
            std::to_string(c);
  }
  return "UPDATE " + db::quote_identifier("user") + " SET " + sets + " WHERE id = :i0";
}

}  // namespace tarvo::traffic

#include "users/traffic/user_row_writes.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/model/users.hpp"
#include "db/bulk_load.hpp"
#include "db/schema.hpp"

namespace tarvo::traffic {
namespace {

// Users of one statement: on PostgreSQL large enough that the round trips of a big tick are
// few, small enough that a statement's text and values stay a few hundred kilobytes. SQLite has
// no round trips, but its UPDATE ... FROM puts the joined rows in a temporary table of their own
// at each run, whose pages are allocated and freed again: there as many users per statement as
// well, the statements kept on the connection and their values bound by place.
constexpr size_t kRowsPerStatement = 500;
constexpr size_t kRowsPerSqliteStatement = 500;
// On PostgreSQL a write of at least this many users (a big tick's) goes whole into a staging
// table and is written by one UPDATE from it: no statements of thousands of values, and the
// server joins the rows to the table once.
constexpr size_t kRowsPerStagedWrite = 2000;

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

// `column` of the row u plus `delta`, held at the int64 range as saturating_add() holds it (a
// NULL counter counts as 0). Each branch computes only what cannot overflow.
std::string counter_sum(const std::string& column, const std::string& delta) {
  const std::string now = "COALESCE(u." + column + ", 0)";
  const std::string least = "(-9223372036854775807 - 1)";
  return "CASE WHEN " + delta + " > 0 THEN CASE WHEN " + now + " > 9223372036854775807 - " + delta +
         " THEN 9223372036854775807 ELSE " + now + " + " + delta + " END WHEN " + delta +
         " < 0 THEN CASE WHEN " + now + " < " + least + " - " + delta + " THEN " + least +
         " ELSE " + now + " + " + delta + " END ELSE " + now + " END";
}

// The counters' part of a SET list, the deltas given by `dd` and `du` (by default those of rows
// v(dd, du)).
std::string counter_sets(const std::string& dd = "v.dd", const std::string& du = "v.du") {
  return "download_bytes = " + counter_sum("download_bytes", dd) +
         ", upload_bytes = " + counter_sum("upload_bytes", du);
}

// The UPDATE of "user" AS u from `rows` AS v (a table, a WITH name or a sub-select holding id
// and the values the SET list reads). On PostgreSQL the rows are locked first in id order (a
// sub-select that locks them sorted), as one UPDATE per user in id order would, so that writers
// who take user rows in id order never wait on each other in a ring. The lock is the one such
// an UPDATE takes (FOR NO KEY UPDATE): rows that refer to these users can still be inserted
// meanwhile.
std::string update_from(const std::string& rows, const std::string& sets, bool pg) {
  const std::string user = db::quote_identifier("user");
  const std::string from =
      pg ? "(SELECT w.* FROM " + rows + " AS w JOIN " + user +
               " AS l ON l.id = w.id ORDER BY l.id FOR NO KEY UPDATE OF l) AS v"
         : rows + " AS v";
  return "UPDATE " + user + " AS u SET " + sets + " FROM " + from + " WHERE u.id = v.id";
}

const db::Column& user_column(const std::string& name) {
  for (const db::Column& c : core::user_table().columns) {
    if (c.name == name && !c.primary_key) return c;
  }
  throw std::invalid_argument("the user table has no column " + name + " to set");
}

// The first slot looked at for a user's id in a table of `mask` + 1 slots.
size_t first_slot(int64_t user_id, size_t mask) {
  return (static_cast<uint64_t>(user_id) * 0x9E3779B97F4A7C15ull >> 17) & mask;
}

}  // namespace

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void UserRowWrites::index_pending() {
  size_t size = 16;
  while (size < pending_.size() * 2) size *= 2;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t at = 0; at < pending_.size(); ++at) {
    size_t slot = first_slot(pending_[at].id, mask);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(at + 1);
  }
}

UserRowWrites::Pending& UserRowWrites::pending_of(int64_t user_id) {
  // A user's changes mostly come one after another.
  if (!pending_.empty() && pending_.back().id == user_id) return pending_.back();
  if (slots_.size() < (pending_.size() + 1) * 2) index_pending();
  const size_t mask = slots_.size() - 1;
  size_t slot = first_slot(user_id, mask);
  while (slots_[slot] != 0) {
    Pending& p = pending_[slots_[slot] - 1];
    if (p.id == user_id) return p;
    slot = (slot + 1) & mask;
  }
  slots_[slot] = static_cast<uint32_t>(pending_.size() + 1);
  Pending& p = pending_.emplace_back();
  p.id = user_id;
  return p;
}

void UserRowWrites::add_traffic_of(int64_t user_id, int64_t download_delta, int64_t upload_delta) {
  Pending& p = pending_of(user_id);
  p.counters = true;
  p.download_delta = saturating_add(p.download_delta, download_delta);
  p.upload_delta = saturating_add(p.upload_delta, upload_delta);
}

void UserRowWrites::set_of(int64_t user_id, const std::string& column, db::Value value) {
  Pending& p = pending_of(user_id);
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

void UserRowWrites::sort_by_id() {
  const size_t count = pending_.size();
  if (std::is_sorted(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.id < b.id; }))
    return;
  // The ids (their order as unsigned numbers, the sign bit flipped) and places sorted byte by
  // byte from the lowest, leaving out the bytes every id shares; then each entry moved to its
  // place once.
  struct Key {
    uint64_t id;
    uint32_t at;
  };
  std::vector<Key> keys(count), spare(count);
  uint64_t any = 0, all = ~uint64_t{0};
  for (size_t at = 0; at < count; ++at) {
    const uint64_t id = static_cast<uint64_t>(pending_[at].id) ^ (uint64_t{1} << 63);
    keys[at] = {id, static_cast<uint32_t>(at)};
    any |= id;
    all &= id;
  }
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if ((((any ^ all) >> shift) & 0xFF) == 0) continue;
    size_t start[257] = {};
    for (const Key& key : keys) ++start[((key.id >> shift) & 0xFF) + 1];
    for (size_t b = 1; b < 257; ++b) start[b] += start[b - 1];
    for (const Key& key : keys) spare[start[(key.id >> shift) & 0xFF]++] = key;
    keys.swap(spare);
  }
  // place[i]: where the entry now at i goes.
  std::vector<uint32_t> place(count);
  for (size_t to = 0; to < count; ++to) place[keys[to].at] = static_cast<uint32_t>(to);
  for (size_t at = 0; at < count; ++at) {
    while (place[at] != at) {
      const uint32_t to = place[at];
      std::swap(pending_[at], pending_[to]);
      std::swap(place[at], place[to]);
    }
  }
}

bool UserRowWrites::counters_apart(const Pending& p) {
  if (!p.counters) return false;
  for (const auto& column : p.columns)
    if (column.first == "download_bytes" || column.first == "upload_bytes") return false;
  return true;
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
  // In id order from here on; the table of places is made again for changes added later.
  slots_.clear();
  sort_by_id();
  const bool pg = uow.database().engine() == db::Engine::postgres;
  if (pg && pending_.size() >= kRowsPerStagedWrite) {
    write_staged(uow);
    pending_.clear();
    return;
  }
  // The entries before `first` are written; on an error they go and the others stay.
  size_t first = 0;
  struct Forget {
    std::vector<Pending>& pending;
    size_t& first;
    ~Forget() {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(first));
    }
  } forget{pending_, first};
  // Full statements of one column set share their text, which is prepared once; the next run of
  // the same columns and length (most runs of a tick) takes the last statement without making
  // its text again.
  // On SQLite the statements are kept on the connection from one write to the next, their values
  // bound by place.
  std::map<std::string, std::unique_ptr<db::RepeatedStatement>> statements;
  db::RepeatedStatement* last = nullptr;
  std::string last_sql;
  Pending last_shape;
  size_t last_rows = 0;
  std::vector<db::Value> values;
  // Runs the statement of `shape` over the `rows` users from `from` (only the changes `shape`
  // names).
  auto run = [&](size_t from, size_t rows, const Pending& shape) {
    if (last_sql.empty() || rows != last_rows || !same_columns(last_shape, shape)) {
      last_sql = pg ? statement_text(shape, rows, pg) : sqlite_text(shape, rows);
      if (pg) {
        std::unique_ptr<db::RepeatedStatement>& statement = statements[last_sql];
        if (!statement) statement = std::make_unique<db::RepeatedStatement>(uow, last_sql);
        last = statement.get();
      }
      last_rows = rows;
      last_shape.counters = shape.counters;
      last_shape.columns.clear();
      for (const auto& column : shape.columns)
        last_shape.columns.emplace_back(column.first, db::Value{});
    }
    if (!pg) {
      values.clear();
      for (size_t row = 0; row < rows; ++row) {
        const Pending& p = pending_[from + row];
        values.emplace_back(p.id);
        if (shape.counters) {
          values.emplace_back(p.download_delta);
          values.emplace_back(p.upload_delta);
        }
        for (size_t c = 0; c < shape.columns.size(); ++c) values.push_back(p.columns[c].second);
      }
      db::execute_kept(uow, last_sql, values);
      return;
    }
    db::Params params;
    params.reserve(rows * (1 + (shape.counters ? 2 : 0) + shape.columns.size()));
    for (size_t row = 0; row < rows; ++row) {
      const Pending& p = pending_[from + row];
      const std::string n = std::to_string(row);
      params.emplace_back("i" + n, p.id);
      if (shape.counters) {
        params.emplace_back("d" + n, p.download_delta);
        params.emplace_back("u" + n, p.upload_delta);
      }
      for (size_t c = 0; c < shape.columns.size(); ++c) {
        params.emplace_back("c" + n + "_" + std::to_string(c), p.columns[c].second);
      }
    }
    last->run(params);
  };
  Pending counters_only;
  counters_only.counters = true;
  const size_t count = pending_.size();
  while (first < count) {
    // The next users in id order that change the same columns.
    size_t end = first + 1;
    size_t rows = 1;
    const size_t most = pg ? kRowsPerStatement : kRowsPerSqliteStatement;
    while (end < count && rows < most && same_columns(pending_[first], pending_[end])) {
      ++end;
      ++rows;
    }
    // On SQLite a shorter run goes user by user, through the one statement every such user
    // shares; but where the next users' counters all grow and only a few of them also set
    // columns (those a tick disables, say), the counters of a full run go in one statement and
    // those few users' columns then go user by user.
    if (!pg && rows < most) {
      size_t counted = 0;
      for (size_t at = first; at < count && counted < most && counters_apart(pending_[at]); ++at)
        ++counted;
      if (counted == most) {
        run(first, most, counters_only);
        // Those who set columns stay, without their counters, moved up to the end of the run
        // (in their order): the written ones before them are done.
        size_t kept = first + most;
        for (size_t at = first + most; at-- > first;) {
          Pending& p = pending_[at];
          if (p.columns.empty()) continue;
          p.counters = false;
          p.download_delta = 0;
          p.upload_delta = 0;
          if (--kept != at) std::swap(pending_[kept], p);
        }
        first = kept;
        continue;
      }
      end = first + 1;
      rows = 1;
    }
    const Pending& shape = pending_[first];
    if (shape.counters || !shape.columns.empty()) run(first, rows, shape);
    first = end;
  }
}

// Every pending change copied into a staging table and written by one UPDATE from it. The
// table holds a row per user: id; the counters' deltas dd and du (NULL for a user whose counters
// stay, when some do); and for each column a user sets, its value c<k> (beside a flag s<k> when
// not every user sets it: the others keep theirs). Each connection makes the table of a column
// set on first use, as a temporary table emptied at every commit and named for that set.
void UserRowWrites::write_staged(db::UnitOfWork& uow) {
  // The changes taken in one walk, the columns left where they are: most users of a big tick
  // only count.
  struct Staged {
    int64_t id;
    bool counters;
    int64_t download_delta;
    int64_t upload_delta;
    const std::vector<std::pair<std::string, db::Value>>* columns;  // nullptr: none
  };
  std::vector<Staged> staged;
  staged.reserve(pending_.size());
  bool all_counters = true;
  bool any_counters = false;
  std::set<std::string> names;
  for (const Pending& p : pending_) {
    staged.push_back({p.id, p.counters, p.download_delta, p.upload_delta,
                      p.columns.empty() ? nullptr : &p.columns});
    all_counters = all_counters && p.counters;
    any_counters = any_counters || p.counters;
    for (const auto& column : p.columns) names.insert(column.first);
  }
  struct Set {
    const std::string* name;
    const db::Column* column;
    size_t users = 0;
  };
  std::vector<Set> sets;
  for (const std::string& name : names) sets.push_back({&name, &user_column(name)});
  for (const Staged& user : staged) {
    if (!user.columns) continue;
    size_t k = 0;
    for (const auto& column : *user.columns) {
      while (*sets[k].name != column.first) ++k;  // both in name order
      ++sets[k].users;
    }
  }

  db::Table staging;
  staging.name =
      any_counters ? (all_counters ? "tick_user_rows_c" : "tick_user_rows_m") : "tick_user_rows_n";
  staging.columns.push_back(db::Column{.name = "id", .type = db::ColumnType::big_integer});
  std::string assignments;
  if (any_counters) {
    staging.columns.push_back(db::Column{.name = "dd", .type = db::ColumnType::big_integer});
    staging.columns.push_back(db::Column{.name = "du", .type = db::ColumnType::big_integer});
    assignments = all_counters ? counter_sets()
                               : "download_bytes = CASE WHEN v.dd IS NULL THEN u.download_bytes "
                                 "ELSE " +
                                     counter_sum("download_bytes", "v.dd") +
                                     " END, upload_bytes = CASE WHEN v.du IS NULL THEN "
                                     "u.upload_bytes ELSE " +
                                     counter_sum("upload_bytes", "v.du") + " END";
  }
  const std::vector<db::Column>& user_columns = core::user_table().columns;
  for (size_t k = 0; k < sets.size(); ++k) {
    const bool flagged = sets[k].users != pending_.size();
    const std::string n = std::to_string(k);
    const db::Column& target_column = *sets[k].column;
    staging.columns.push_back(db::Column{.name = "c" + n,
                                         .type = target_column.type,
                                         .length = target_column.length,
                                         .precision = target_column.precision,
                                         .scale = target_column.scale});
    if (flagged)
      staging.columns.push_back(db::Column{.name = "s" + n, .type = db::ColumnType::boolean});
    const std::string target = db::quote_identifier(*sets[k].name);
    assignments += (assignments.empty() ? "" : ", ") + target + " = " +
                   (flagged ? "CASE WHEN v.s" + n + " THEN v.c" + n + " ELSE u." + target + " END"
                            : "v.c" + n);
    staging.name +=
        "_" + std::to_string(sets[k].column - user_columns.data()) + (flagged ? "s" : "");
  }
  if (assignments.empty()) return;  // nobody changes anything
  if (staging.name.size() > 63) {
    // Longer than PostgreSQL's names: the set is named by a hash of its own name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char ch : staging.name) hash = (hash ^ ch) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    staging.name = std::string("tick_user_rows_h") + hex;
  }

  std::string definition;
  std::vector<std::string> columns;
  for (const db::Column& c : staging.columns) {
    definition += (definition.empty() ? "" : ", ") + c.name + " " +
                  db::column_sql_type(c, db::Engine::postgres);
    columns.push_back(c.name);
  }
  db::execute(uow, "CREATE TEMPORARY TABLE IF NOT EXISTS " + staging.name + " (" + definition +
                       ") ON COMMIT DELETE ROWS");
  // Emptied at each commit, but a unit may write more than once before it.
  db::execute(uow, "TRUNCATE " + staging.name);
  {
    db::BulkLoad load(uow, staging, std::move(columns));
    std::vector<db::Value> row;
    for (const Staged& user : staged) {
      row.clear();
      row.emplace_back(user.id);
      if (any_counters) {
        if (user.counters) {
          row.emplace_back(user.download_delta);
          row.emplace_back(user.upload_delta);
        } else {
          row.resize(row.size() + 2);
        }
      }
      size_t at = 0;
      const size_t count = user.columns ? user.columns->size() : 0;
      for (const Set& set : sets) {
        const bool flagged = set.users != pending_.size();
        if (at < count && (*user.columns)[at].first == *set.name) {
          row.push_back((*user.columns)[at++].second);
          if (flagged) row.emplace_back(true);
        } else {
          row.emplace_back();
          row.emplace_back(false);
        }
      }
      load.add(row);
    }
    load.finish();
  }
  db::execute(uow, update_from(staging.name, assignments, true));
}

// One UPDATE of `rows` users who change the columns of `shape`: the values as a VALUES list
// joined to the rows by id (see update_from()).
std::string UserRowWrites::statement_text(const Pending& shape, size_t rows, bool pg) {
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
  return "WITH w(" + names + ") AS (VALUES " + values + ") " +
         update_from("w", column_sets(shape), pg);
}

// The SQLite statement of statement_text() with its values by place, row by row: id, the
// counters' deltas when `shape` has them, then the columns' values. One user's is a plain UPDATE
// of that user (?1 its id, then its values), which SQLite runs without a table of the rows.
std::string UserRowWrites::sqlite_text(const Pending& shape, size_t rows) {
  const size_t per_row = 1 + (shape.counters ? 2 : 0) + shape.columns.size();
  if (rows == 1) {
    std::string sets = shape.counters ? counter_sets("?2", "?3") : "";
    const size_t first_column = shape.counters ? 4 : 2;
    for (size_t c = 0; c < shape.columns.size(); ++c) {
      sets += (sets.empty() ? "" : ", ") + db::quote_identifier(shape.columns[c].first) + " = ?" +
              std::to_string(first_column + c);
    }
    return "UPDATE " + db::quote_identifier("user") + " AS u SET " + sets + " WHERE u.id = ?1";
  }
  std::string names = "id";
  if (shape.counters) names += ", dd, du";
  for (size_t c = 0; c < shape.columns.size(); ++c) names += ", c" + std::to_string(c);
  std::string row = "(?";
  for (size_t k = 1; k < per_row; ++k) row += ", ?";
  row += ")";
  std::string values;
  values.reserve(rows * (row.size() + 2));
  for (size_t r = 0; r < rows; ++r) {
    if (r) values += ", ";
    values += row;
  }
  return "WITH w(" + names + ") AS (VALUES " + values + ") " +
         update_from("w", column_sets(shape), false);
}

// The SET list of the users who change the columns of `shape`, from rows v(id, dd, du, c0, ...).
std::string UserRowWrites::column_sets(const Pending& shape) {
  std::string sets = shape.counters ? counter_sets() : "";
  for (size_t c = 0; c < shape.columns.size(); ++c) {
    sets += (sets.empty() ? "" : ", ") + db::quote_identifier(shape.columns[c].first) + " = v.c" +
            std::to_string(c);
  }
  return sets;
}

}  // namespace tarvo::traffic

/*
 * Checks the values of the staged tables and collects what the panel would refuse. For each table
 * a single query streams every column as a pair, its typeof() and its text, and each cell then
 * passes two stages: its column's kind first, and its column's rule only if the kind holds.
 * References to other tables are looked up in id sets that are filled before the rows are streamed
 * and shared by the whole run. One unit of work serves all reads, and the problems flow through a
 * callback into a result that counts all of them but words only the first few.
 */
#include "backup/restore/staging/values.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/rules/columns.hpp"
#include "core/rules/network.hpp"
#include "db/model.hpp"

namespace tarvo::backup {
namespace {

// What a staged value is, as the engine keeps it.
enum class ValueKind { null, integer, real, text, blob };

// A NULL and an empty text both leave `text` empty, so `kind` has to be looked at first to tell
// them apart.
struct StagedCell {
  ValueKind kind = ValueKind::null;
  std::string text;  // the engine's text of the value
};

// SQLite's typeof() of a staged value (both engines' backups are staged in SQLite).
ValueKind kind_named(const std::string& name) {
  // typeof() knows five names; the fifth, null, is what the final return stands for.
  if (name == "integer") return ValueKind::integer;
  if (name == "real") return ValueKind::real;
  if (name == "text") return ValueKind::text;
  if (name == "blob") return ValueKind::blob;
  return ValueKind::null;
}

// The whole text must be a decimal integer within 64 bits. from_chars skips no blanks and takes no
// plus sign, and the comparison with `end` refuses a remainder: 42 and -7 pass, while +42, 42x,
// 4.0 and an empty text give nothing.
std::optional<int64_t> whole_number_text(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// Goes by the kind before the text, so a text cell holding 1.5 is no number here. strtod also
// accepts infinity, which is why kind_problem tests the result for being finite.
std::optional<double> number_of(const StagedCell& cell) {
  if (cell.kind != ValueKind::integer && cell.kind != ValueKind::real) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(cell.text.c_str(), &end);
  if (end == cell.text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

// The value as a refusal shows it: a text quoted and cut, binary data by name.
std::string shown_value(const StagedCell& cell) {
  if (cell.kind == ValueKind::blob) return "binary data";
  if (cell.kind != ValueKind::text) return cell.text;
  if (!pytext::is_utf8(cell.text)) return "text that is not UTF-8";
  constexpr size_t kShown = 40;
  const std::string head = pytext::head(cell.text, kShown);
  // The head is shorter in bytes only when something was cut off, so the dots appear for a
  // shortened text alone.
  return pytext::repr_str(head) + (head.size() < cell.text.size() ? "..." : "");
}

// A refusal of a rule's own words: "max_clients must be at least 1." -> "max_clients must be
// at least 1".
std::string without_full_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// What is wrong with a value of its column's kind, or nothing.
std::optional<std::string> kind_problem(const db::Column& column, const StagedCell& cell) {
  using T = db::ColumnType;
  if (cell.kind == ValueKind::null) {
    // A NULL passes in an optional column and in a primary key; only a required column outside the
    // key refuses it.
    if (column.required && !column.primary_key) return "is empty (NULL), which its column refuses";
    return std::nullopt;
  }
  switch (column.type) {
    case T::integer:
    case T::big_integer: {
      std::optional<int64_t> value;
      // A whole number kept as text, such as '12', is accepted. A real is not, even when it equals
      // a whole number: `value` stays empty and the refusal below follows.
      if (cell.kind == ValueKind::integer || cell.kind == ValueKind::text)
        value = whole_number_text(cell.text);
      if (!value) return "is not a whole number (" + shown_value(cell) + ")";
      // 2147483648 is refused in an integer column but fits a big_integer one, whose 64-bit limit
      // whole_number_text has already applied.
      if (column.type == T::integer && (*value < INT_MIN || *value > INT_MAX)) {
        return "is out of its column's range (" + cell.text + ")";
      }
      return std::nullopt;
    }
    case T::boolean:
      // The engine must hold an integer: the text '1' is refused, and so is the integer 2.
      if (cell.kind == ValueKind::integer && (cell.text == "0" || cell.text == "1"))
        return std::nullopt;
      return "is not a boolean 0 or 1 (" + shown_value(cell) + ")";
    case T::floating:
    case T::numeric: {
      std::optional<double> value = number_of(cell);
      if (!value) return "is not a number (" + shown_value(cell) + ")";
      if (!std::isfinite(*value)) return "is not a finite number (" + cell.text + ")";
      // NUMERIC(precision, scale) keeps precision - scale digits before the point.
      if (column.type == T::numeric &&
          std::fabs(*value) >= std::pow(10.0, column.precision - column.scale)) {
        // With precision 10 and scale 2 the limit is 10^8, so 99999999.99 passes and 100000000
        // ends here.
        return "is out of its column's range (" + cell.text + ")";
      }
      return std::nullopt;
    }
    case T::date:
    case T::datetime:
    case T::datetime_tz:
      // A date kept as an integer or a real is refused whatever its value. The UTF-8 test stands
      // before the parser, so that only valid text reaches it.
      if (cell.kind == ValueKind::text && pytext::is_utf8(cell.text) &&
          timeutil::parse_db_text(cell.text)) {
        return std::nullopt;
      }
      return std::string(column.type == T::date ? "is not a date" : "is not a date-time") +
             " the panel reads (" + shown_value(cell) + ")";
    case T::string:
    case T::text:
    case T::json:
      break;
  }
  // Only the string, text and JSON columns come this far. An integer or real is accepted in them
  // and judged by its text: 12345 in a column of length 4 is refused as 5 characters long.
  if (cell.kind == ValueKind::blob) return "is not text (binary data)";
  if (!pytext::is_utf8(cell.text)) return "is not UTF-8 text";
  // A length of 0 means that the column declares no limit.
  if (column.length > 0) {
    const size_t held = pytext::length(cell.text);
    if (held > static_cast<size_t>(column.length)) {
      return "is " + std::to_string(held) + " characters long, over the " +
             std::to_string(column.length) + " its column takes";
    }
  }
  // An empty text passes in a JSON column. Otherwise only the parser's success matters; the parsed
  // document is dropped.
  if (column.type == T::json && !cell.text.empty()) {
    try {
      pyjson::loads(cell.text);
    } catch (const std::exception&) {
      return "is not JSON (" + shown_value(cell) + ")";
    }
  }
  return std::nullopt;
}

// The column that names a table's rows, or none.
std::optional<size_t> name_column(const db::Table& table) {
  // The order of this list outranks the order of the columns: a table with both a tag and a
  // username is named by its username.
  for (const char* name : {"username", "name", "tag", "domain"}) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == name) return i;
    }
  }
  return std::nullopt;
}

// A row's name or key as a refusal shows it: quoted where it is empty or blanks surround it.
std::string shown_name(const std::string& text) {
  const std::string head = pytext::head(text, 40);
  if (pytext::is_utf8(head) && (head.empty() || pytext::strip(head) != head)) {
    return pytext::repr_str(head);
  }
  return log::shown(head);
}

// "<table> row 3 (alice)", "<table> row (instance_id 3, server_identifier main)" for a table
// keyed by several columns, "<table> row number 7" otherwise.
std::string row_label(const db::Table& table, const std::vector<StagedCell>& cells,
                      int64_t position) {
  std::string label = table.name + " row ";
  std::optional<size_t> id;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == "id") id = i;
  }
  // `cells` runs parallel to table.columns, so an index found in one is valid in the other. A NULL
  // id falls through to the composite key or the row number.
  if (id && cells[*id].kind != ValueKind::null) {
    label += log::shown(cells[*id].text);
    if (std::optional<size_t> name = name_column(table);
        name && cells[*name].kind == ValueKind::text) {
      label += " (" + shown_name(cells[*name].text) + ")";
    }
    return label;
  }
  if (!table.composite_key.empty()) {
    std::string keys;
    for (const std::string& key : table.composite_key) {
      for (size_t i = 0; i < table.columns.size(); ++i) {
        if (table.columns[i].name != key) continue;
        keys += (keys.empty() ? "" : ", ") + key + " " +
                (cells[i].kind == ValueKind::null ? "NULL" : shown_name(cells[i].text));
      }
    }
    return label + "(" + keys + ")";
  }
  // Rows are counted from 1 in the order the query returned them. The query asks for no order, so
  // the number describes this one read.
  return label + "number " + std::to_string(position);
}

// The ids of the rows of the staged tables that other rows name, each table read once, when a
// reference first needs it.
class StagedIds {
 public:
  // Only a reference is kept, so the unit of work has to outlive this object.
  explicit StagedIds(db::UnitOfWork& uow) : uow_(uow) {}

  // Reads the table's ids unless they were read before.
  void read(std::string_view table) {
    // The entry is made before the query runs, so a table without rows is also remembered as read
    // and not queried again.
    auto [at, made] = ids_.try_emplace(std::string(table));
    if (!made) return;
    // No row bound applies here, unlike the check of the values: a row beyond that bound may still
    // be named by one within it and must be found.
    db::query_typed(
        uow_, "SELECT id FROM " + db::quote_identifier(at->first) + " WHERE typeof(id) = 'integer'",
        {}, [&](const db::TypedRow& row) {
          if (std::optional<int64_t> value = row.id(0)) at->second.insert(*value);
        });
  }
  bool holds(std::string_view table, int64_t id) const {
    auto at = ids_.find(std::string(table));
    // A table that was not read answers like one without the id. read() must therefore come first,
    // which check_table sees to while it builds its query.
    return at != ids_.end() && at->second.contains(id);
  }

 private:
  db::UnitOfWork& uow_;
  std::unordered_map<std::string, std::unordered_set<int64_t>> ids_;
};

// A value of its column's kind as the column rules read it.
rules::Stored stored_of(const db::Column& column, const StagedCell& cell) {
  rules::Stored stored{.text = cell.text};
  using T = db::ColumnType;
  if (column.type == T::integer || column.type == T::big_integer) {
    // Values come here only after kind_problem has passed them, so the fall-backs to 0 merely keep
    // the conversion complete.
    stored.whole = whole_number_text(cell.text).value_or(0);
  } else if (column.type == T::numeric || column.type == T::floating) {
    stored.number = number_of(cell).value_or(0.0);
  }
  return stored;
}

bool text_column(const db::Column& column) {
  return column.type == db::ColumnType::string || column.type == db::ColumnType::text;
}

// What is wrong with a value of its kind by its column's rule: the rule's refusal, or a row it
// names that the backup does not hold.
std::optional<std::string> rule_problem(const db::Column& column, const rules::ColumnRule* rule,
                                        const StagedCell& cell, const StagedCell* switch_cell,
                                        const StagedIds& ids) {
  const rules::Stored stored = stored_of(column, cell);
  rules::Refusal refused;
  // Without a switch the rule applies to every row. With one, it applies only where the switch
  // cell reads 1, so a NULL switch counts as off. The switch governs the rule's check alone; the
  // test for a named row below runs either way.
  const bool applies = !switch_cell || switch_cell->text == "1";
  if (rule && rule->check && applies) {
    refused = rule->check(column.name, stored);
  } else if (!rule && text_column(column)) {
    refused = rules::one_line(column.name, cell.text);  // a text the panel writes on a line
  }
  if (refused) return "does not pass the panel's rule (" + without_full_stop(*refused) + ")";
  if (!rule || rule->names == rules::Names::nothing) return std::nullopt;
  std::optional<int64_t> id = stored.whole;
  if (rule->names == rules::Names::server) {
    // The text "main" needs no row. Any other text must yield an id through identified_node; if it
    // yields none, the value is refused as naming no row.
    if (cell.text == "main") return std::nullopt;
    id = rules::identified_node(cell.text);
  }
  if (id && ids.holds(rule->referenced_table, *id)) return std::nullopt;
  return "names no " + std::string(rule->referenced_table) + " row of the backup (" +
         log::shown(cell.text) + ")";
}

// One table's values within the bound, each problem handed to `found`.
void check_table(db::UnitOfWork& uow, const db::Table& table, int64_t rows_per_table,
                 StagedIds& ids, const std::function<void(std::string)>& found) {
  std::string select;
  std::vector<const rules::ColumnRule*> column_rules(table.columns.size(), nullptr);
  // Where the switch a rule applies under sits in the row, or none.
  std::vector<std::optional<size_t>> switches(table.columns.size());
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const std::string q = db::quote_identifier(table.columns[i].name);
    // Each column takes two places in the row: column i has its kind at 2i and its text at 2i + 1,
    // so the third column (i = 2) is read from 4 and 5.
    select += std::string(i ? ", " : "") + "typeof(" + q + "), CAST(" + q + " AS TEXT)";
    column_rules[i] = rules::column_rule(table.name, table.columns[i].name);
    if (column_rules[i] && column_rules[i]->names != rules::Names::nothing) {
      // The ids are gathered before the row query starts, because rule_problem only looks them up
      // and cannot read them itself.
      ids.read(column_rules[i]->referenced_table);
    }
    if (column_rules[i] && !column_rules[i]->only_when.empty()) {
      for (size_t k = 0; k < table.columns.size(); ++k) {
        // If the table has no column of that name, the entry stays empty and the rule applies to
        // every row.
        if (table.columns[k].name == column_rules[i]->only_when) switches[i] = k;
      }
    }
  }
  const std::string sql =
      "SELECT " + select + " FROM " + db::quote_identifier(table.name) + " LIMIT :bound_rows";
  std::vector<StagedCell> cells(table.columns.size());
  int64_t position = 0;
  db::query_typed(uow, sql, {{"bound_rows", rows_per_table}}, [&](const db::TypedRow& row) {
    ++position;
    for (size_t i = 0; i < cells.size(); ++i) {
      db::Value kind = row.value(2 * i, db::ColumnType::text);
      db::Value text = row.value(2 * i + 1, db::ColumnType::text);
      auto* held = std::get_if<std::string>(&text);
      // A NULL stays NULL through the CAST, so no string is held and the kind is null. typeof()
      // itself returns text for every value, which the plain std::get relies on.
      cells[i].kind = held ? kind_named(std::get<std::string>(kind)) : ValueKind::null;
      cells[i].text = held ? std::move(*held) : std::string();
    }
    // The row is filled completely before its first cell is judged: a switch may sit in a later
    // column, and row_label reads the id, name and key cells.
    for (size_t i = 0; i < cells.size(); ++i) {
      const db::Column& column = table.columns[i];
      std::optional<std::string> problem = kind_problem(column, cells[i]);
      // The rule sees only values that are present and of the right kind. Primary keys are spared
      // the rule but not the kind check.
      if (!problem && cells[i].kind != ValueKind::null && !column.primary_key) {
        problem = rule_problem(column, column_rules[i], cells[i],
                               switches[i] ? &cells[*switches[i]] : nullptr, ids);
      }
      // A cell yields at most one problem, while a row can yield one for each of its columns.
      if (problem) found(row_label(table, cells, position) + ": " + column.name + " " + *problem);
    }
  });
}

}  // namespace

std::string StagedValueProblems::reason() const {
  std::string listed;
  for (const std::string& problem : named) listed += (listed.empty() ? "" : "; ") + problem;
  // With a total of 8 and five named, the tail reads "; and 3 more".
  if (total > named.size()) listed += "; and " + std::to_string(total - named.size()) + " more";
  return "the backup's database holds values the panel does not take (" + listed + ")";
}

StagedValueProblems check_staged_values(db::Database& staging, const StagedReadBound& bound) {
  StagedValueProblems problems;
  const double start = timeutil::monotonic();
  db::UnitOfWork read(staging);
  StagedIds ids(read);
  for (const StagedTable& staged : staged_tables()) {
    const db::Table& table = *staged.table;
    // The clock is looked at between tables only. With a bound of 120 s, a table begun after 119 s
    // is still read to its row bound.
    if (timeutil::monotonic() - start >= bound.seconds) {
      log::warning(
          "Restore: the backup's values from table {} on were not checked ahead of the merge: "
          "the check took its {} s",
          table.name, bound.seconds);
      break;
    }
    check_table(read, table, bound.rows_per_table, ids, [&](std::string problem) {
      // Counting goes on past the cap, so reason() can tell how many were left out while no more
      // than kNamed texts are kept.
      ++problems.total;
      if (problems.named.size() < StagedValueProblems::kNamed) {
        problems.named.push_back(std::move(problem));
      }
    });
    // Ends the read transaction of this table. The id sets live in memory, so later tables can
    // still use them.
    read.rollback();
  }
  if (!problems.empty()) {
    // A total above 0 means that at least one problem was named, so front() has an element.
    log::warning("Restore: the backup's database holds {} value(s) the panel does not take: {}",
                 problems.total, problems.named.front());
  }
  return problems;
}

}  // namespace tarvo::backup

#include "backup/restore/staging/values.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/safe_names.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/instance_control.hpp"
#include "users/username_tools.hpp"
#include "users/value_parsers.hpp"
#include "web/sub_admins/body.hpp"

namespace tarvo::backup {
namespace {

// What a staged value is, as the engine keeps it.
enum class ValueKind { null, integer, real, text, blob };

struct StagedCell {
  ValueKind kind = ValueKind::null;
  std::string text;  // the engine's text of the value
};

// SQLite's typeof() of a staged value (both engines' backups are staged in SQLite).
ValueKind kind_named(const std::string& name) {
  if (name == "integer") return ValueKind::integer;
  if (name == "real") return ValueKind::real;
  if (name == "text") return ValueKind::text;
  if (name == "blob") return ValueKind::blob;
  return ValueKind::null;
}

std::optional<int64_t> whole_number_text(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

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
  return pytext::repr_str(head) + (head.size() < cell.text.size() ? "..." : "");
}

// A refusal of a rule's own words: "max_clients must be at least 1." -> "max_clients must be
// at least 1".
std::string without_full_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The columns whose text the panel reads as JSON (its permission and port lists).
bool json_list_column(const std::string& table, const std::string& column) {
  static const std::vector<std::pair<std::string, std::string>> columns = {
      {"user", "allowed_wg_instances"},
      {"user", "allowed_singbox_inbounds"},
      {"sub_admin", "allowed_wg_instances"},
      {"sub_admin", "allowed_singbox_inbounds"},
      {"sub_admin", "allowed_servers"},
      {"tunnel_profile", "allowed_wg_instances"},
      {"tunnel_profile", "allowed_openvpn_ports"},
      {"tunnel_profile", "allowed_singbox_inbounds"},
  };
  for (const auto& [t, c] : columns) {
    if (t == table && c == column) return true;
  }
  return false;
}

// What is wrong with a value of its column's kind, or nothing.
std::optional<std::string> kind_problem(const db::Table& table, const db::Column& column,
                                        const StagedCell& cell) {
  using T = db::ColumnType;
  if (cell.kind == ValueKind::null) {
    if (column.required && !column.primary_key) return "is empty (NULL), which its column refuses";
    return std::nullopt;
  }
  switch (column.type) {
    case T::integer:
    case T::big_integer: {
      std::optional<int64_t> value;
      if (cell.kind == ValueKind::integer || cell.kind == ValueKind::text)
        value = whole_number_text(cell.text);
      if (!value) return "is not a whole number (" + shown_value(cell) + ")";
      if (column.type == T::integer && (*value < INT_MIN || *value > INT_MAX)) {
        return "is out of its column's range (" + cell.text + ")";
      }
      return std::nullopt;
    }
    case T::boolean:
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
        return "is out of its column's range (" + cell.text + ")";
      }
      return std::nullopt;
    }
    case T::date:
    case T::datetime:
    case T::datetime_tz:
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
  if (cell.kind == ValueKind::blob) return "is not text (binary data)";
  if (!pytext::is_utf8(cell.text)) return "is not UTF-8 text";
  if (column.length > 0) {
    const size_t held = pytext::length(cell.text);
    if (held > static_cast<size_t>(column.length)) {
      return "is " + std::to_string(held) + " characters long, over the " +
             std::to_string(column.length) + " its column takes";
    }
  }
  if ((column.type == T::json || json_list_column(table.name, column.name)) && !cell.text.empty()) {
    try {
      pyjson::loads(cell.text);
    } catch (const std::exception&) {
      return "is not JSON (" + shown_value(cell) + ")";
    }
  }
  return std::nullopt;
}

// The value as a JSON number, for the readers of the forms' amounts.
pyjson::Json json_number(const StagedCell& cell) {
  if (cell.kind == ValueKind::integer) {
    if (std::optional<int64_t> value = whole_number_text(cell.text)) return *value;
  }
  return number_of(cell).value_or(0.0);
}

// One of the panel's own rules for a column's values (those of the column's kind already); the
// refusal in the rule's words, or nothing.
struct ValueRule {
  std::string table;
  std::string column;
  std::function<std::optional<std::string>(const StagedCell&)> refusal;
};

// The words of what a reader of the panel throws, or nothing when it takes the value.
template <class Read>
std::optional<std::string> refusal_of(Read read) {
  try {
    read();
  } catch (const std::exception& e) {
    return without_full_stop(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> credential_rule(const StagedCell& c) {
  if (core::is_safe_credential(c.text)) return std::nullopt;
  return "a password holds no quote, colon or control character and at most 128 characters";
}

const std::vector<ValueRule>& value_rules() {
  static const std::vector<ValueRule> rules = {
      // A user's name as the add-user form and the REST API take it.
      {"user", "username",
       [](const StagedCell& c) {
         return refusal_of([&] { users::validate_username_format(c.text); });
       }},
      // The forms and the REST API take no connection limit below 1 (an empty one is 1).
      {"user", "max_clients",
       [](const StagedCell& c) -> std::optional<std::string> {
         if (whole_number_text(c.text).value_or(0) < 1) return "max_clients must be at least 1";
         return std::nullopt;
       }},
      {"user", "data_limit",
       [](const StagedCell& c) {
         return refusal_of([&] { users::parse_decimal_limit(json_number(c)); });
       }},
      // The L2TP and Cisco passwords go into the daemons' line-oriented credential files.
      {"user", "l2tp_password", credential_rule},
      {"user", "cisco_password", credential_rule},
      {"sub_admin", "username",
       [](const StagedCell& c) -> std::optional<std::string> {
         std::optional<std::string> refused;
         std::optional<std::string> name;
         refused = refusal_of([&] { name = web::sub_admin_name_value(c.text); });
         if (!refused && !name) return "username must be a name of 1 to 80 characters";
         return refused;
       }},
      {"sub_admin", "max_users_limit",
       [](const StagedCell& c) {
         return refusal_of([&] { web::users_limit_field(json_number(c)); });
       }},
      // An OpenVPN instance's protocol and port, as its set-up checks them before they name its
      // files and commands.
      {"port_protocol", "protocol",
       [](const StagedCell& c) {
         return refusal_of([&] {
           openvpn::check_instance(core::PortProtocol{.public_port = 1, .protocol = c.text});
         });
       }},
      {"port_protocol", "public_port",
       [](const StagedCell& c) {
         return refusal_of([&] {
           openvpn::check_instance(core::PortProtocol{
               .public_port = static_cast<int>(*whole_number_text(c.text)), .protocol = "udp"});
         });
       }},
      {"sub_admin", "total_usage_quota_gb",
       [](const StagedCell& c) { return refusal_of([&] { web::quota_value(json_number(c)); }); }},
  };
  return rules;
}

// The column that names a table's rows, or none.
std::optional<size_t> name_column(const db::Table& table) {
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
  return label + "number " + std::to_string(position);
}

// One table's values within the bound, each problem handed to `found`.
void check_table(db::UnitOfWork& uow, const db::Table& table, int64_t rows_per_table,
                 const std::function<void(std::string)>& found) {
  std::string select;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const std::string q = db::quote_identifier(table.columns[i].name);
    select += std::string(i ? ", " : "") + "typeof(" + q + "), CAST(" + q + " AS TEXT)";
  }
  std::vector<const ValueRule*> rules(table.columns.size(), nullptr);
  for (const ValueRule& rule : value_rules()) {
    if (rule.table != table.name) continue;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == rule.column) rules[i] = &rule;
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
      cells[i].kind = held ? kind_named(std::get<std::string>(kind)) : ValueKind::null;
      cells[i].text = held ? std::move(*held) : std::string();
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      const db::Column& column = table.columns[i];
      std::optional<std::string> problem = kind_problem(table, column, cells[i]);
      if (!problem && rules[i] && cells[i].kind != ValueKind::null) {
        if (std::optional<std::string> refused = rules[i]->refusal(cells[i])) {
          problem = "does not pass the panel's rule (" + *refused + ")";
        }
      }
      if (problem) found(row_label(table, cells, position) + ": " + column.name + " " + *problem);
    }
  });
}

}  // namespace

std::string StagedValueProblems::reason() const {
  std::string listed;
  for (const std::string& problem : named) listed += (listed.empty() ? "" : "; ") + problem;
  if (total > named.size()) listed += "; and " + std::to_string(total - named.size()) + " more";
  return "the backup's database holds values the panel does not take (" + listed + ")";
}

StagedValueProblems check_staged_values(db::Database& staging, const StagedReadBound& bound) {
  StagedValueProblems problems;
  const double start = timeutil::monotonic();
  db::UnitOfWork read(staging);
  for (const StagedTable& staged : staged_tables()) {
    const db::Table& table = *staged.table;
    if (timeutil::monotonic() - start >= bound.seconds) {
      log::warning(
          "Restore: the backup's values from table {} on were not checked ahead of the merge: "
          "the check took its {} s",
          table.name, bound.seconds);
      break;
    }
    check_table(read, table, bound.rows_per_table, [&](std::string problem) {
      ++problems.total;
      if (problems.named.size() < StagedValueProblems::kNamed) {
        problems.named.push_back(std::move(problem));
      }
    });
    read.rollback();
  }
  if (!problems.empty()) {
    log::warning("Restore: the backup's database holds {} value(s) the panel does not take: {}",
                 problems.total, problems.named.front());
  }
  return problems;
}

}  // namespace tarvo::backup

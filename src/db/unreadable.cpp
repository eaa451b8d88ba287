#include "db/unreadable.hpp"

#include <functional>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "db/database.hpp"

namespace tarvo::db {
namespace {

// The most of a value's text a message quotes.
constexpr std::size_t kQuotedText = 80;

// The first kQuotedText characters (a cut never splits one), as the log shows a text.
std::string quoted(std::string_view text) {
  const std::string head = pytext::head(text, kQuotedText);
  return log::shown(head) + (head.size() < text.size() ? "..." : "");
}

// "row 5 (bob) of table user" and "its expiry_date holds garbage, not a date-time".
std::string row_named(std::string_view table, std::optional<int64_t> id,
                      std::optional<std::string_view> name) {
  std::string out = "row ";
  out += id ? std::to_string(*id) : "without an id";
  if (name) out += " (" + quoted(*name) + ")";
  return out + " of table " + std::string(table);
}

std::string fault_of(std::string_view column, std::string_view text, std::string_view wanted) {
  return "its " + std::string(column) + " holds " + quoted(text) + ", not " + std::string(wanted);
}

// The memory's key of a row's value: the value by its hash and size, so that a long text takes
// no room there.
std::string key_of(std::string_view table, std::optional<int64_t> id, std::string_view column,
                   std::string_view text) {
  std::string key(table);
  ((key += '\n') += id ? std::to_string(*id) : "") += '\n';
  ((key += column) += '\n') += std::to_string(std::hash<std::string_view>{}(text));
  return (key += '/') += std::to_string(text.size());
}

}  // namespace

UnreadableValue::UnreadableValue(std::string_view wanted, std::string_view text)
    : std::runtime_error("not " + std::string(wanted) + " in the database: " + std::string(text)),
      wanted_(wanted),
      text_(text) {}

UnreadableRow::UnreadableRow(std::string table, std::optional<int64_t> id,
                             std::optional<std::string> name, std::string column,
                             const UnreadableValue& value)
    : std::runtime_error("The " + row_named(table, id, name) +
                         " cannot be read: " + fault_of(column, value.text(), value.wanted())),
      table_(std::move(table)),
      id_(id),
      name_(std::move(name)),
      column_(std::move(column)),
      wanted_(value.wanted()),
      text_(value.text()) {}

void name_left_out(const Database& db, const UnreadableRow& row) {
  log::warning_once(
      "db " + std::to_string(db.serial()) + "\n" +
          key_of(row.table(), row.id(), row.column(), row.text()),
      "The " + row_named(row.table(), row.id(), row.name()) +
          " cannot be read and is left out: " + fault_of(row.column(), row.text(), row.wanted()));
}

void name_read_as(std::string_view table, std::optional<int64_t> id,
                  std::optional<std::string_view> name, std::string_view column,
                  std::string_view text, std::string_view wanted, std::string_view read_as) {
  std::string line = "The " + row_named(table, id, name) + ": " + fault_of(column, text, wanted) +
                     "; it is read as " + std::string(read_as);
  log::warning_once("as\n" + key_of(table, id, column, text), line);
}

}  // namespace tarvo::db

#pragma once
// Stored values a reader cannot take as their column's kind (a date-time column holding a text
// that is no date-time, an integer column holding a word: SQLite keeps any text in any column,
// so a hand edit or an older version's database may hold them), and the rows that hold them.
// A read of many rows leaves such a row out and names it in the panel log once; a read of one
// row fails with the row's own error.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::db {

class Database;

// A value that is not of its column's kind: its text and what it is not ("a date-time").
class UnreadableValue : public std::runtime_error {
 public:
  UnreadableValue(std::string_view wanted, std::string_view text);
  const std::string& wanted() const { return wanted_; }
  const std::string& text() const { return text_; }

 private:
  std::string wanted_;
  std::string text_;
};

// A row of a table holding an unreadable value: the table, the row's id and name (where the
// row has one and it could be read), and the column. Its text: "The row 5 (bob) of table user
// cannot be read: its expiry_date holds garbage, not a date-time", every name and text as
// log::shown writes it (a long one cut).
class UnreadableRow : public std::runtime_error {
 public:
  UnreadableRow(std::string table, std::optional<int64_t> id, std::optional<std::string> name,
                std::string column, const UnreadableValue& value);
  const std::string& table() const { return table_; }
  std::optional<int64_t> id() const { return id_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::string& column() const { return column_; }
  const std::string& wanted() const { return wanted_; }
  const std::string& text() const { return text_; }

 private:
  std::string table_;
  std::optional<int64_t> id_;
  std::optional<std::string> name_;
  std::string column_;
  std::string wanted_;
  std::string text_;
};

// Names a row left out of a read in the panel log ("The row 5 (bob) of table user cannot be read
// and is left out: ..."), once for each row, column and value of a database
// (log::warning_once): a list read every minute or at every request names it once.
void name_left_out(const Database& db, const UnreadableRow& row);

// Names once a stored value that a reader takes as something else than it holds (a JSON list
// column holding no JSON list, read as an empty list): "The row 5 (bob) of table user: its
// allowed_wg_instances holds garbage, not a JSON list; it is read as an empty list", once for each
// table, row, column and text (log::warning_once).
void name_read_as(std::string_view table, std::optional<int64_t> id,
                  std::optional<std::string_view> name, std::string_view column,
                  std::string_view text, std::string_view wanted, std::string_view read_as);

}  // namespace tarvo::db

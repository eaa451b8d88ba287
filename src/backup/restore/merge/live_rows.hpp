#pragma once
// What the generic row merge keeps of one live table while it walks the staged rows: the live
// rows by natural key, read once instead of once a staged row, and the inserts it writes, each
// through a statement kept for its columns (SQLite) or gathered and sent a few hundred at a time
// (PostgreSQL, fewer round trips).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/restore/merge.hpp"

namespace tarvo::backup {

// The live rows of a table by their key columns, as a query "key = value" (null matching null)
// finds them: of the rows with one key, the one of the lowest id.
class LiveKeyIndex {
 public:
  // Reads every live row of the table. Nothing is read when a key column is neither an integer
  // nor a text column: the index is not usable then.
  LiveKeyIndex(db::UnitOfWork& uow, const db::Table& table, std::vector<std::string> key_fields);

  bool usable() const { return usable_; }
  // The row's key, or nothing when a key value is of a kind the index does not compare.
  std::optional<std::string> key_of(const MergeRow& row) const;
  const MergeRow* find(const std::string& key) const;
  // The row as written under its key: a row added under a key no live row had yet, or the row
  // that replaced the one found under `replaced_key`.
  void note_added(const MergeRow& row);
  void note_replaced(const std::string& replaced_key, const MergeRow& row);

 private:
  std::vector<std::string> key_fields_;
  bool usable_ = false;
  std::unordered_map<std::string, MergeRow> rows_;
};

// The inserts of one table's merge. A row is written as insert_merge_row() writes it (its null
// columns left to their insert-time defaults); a row whose id the database assigns is written at
// once, and its id read back. On PostgreSQL the others wait for flush(), which runs before any
// other statement of the merge reads or writes the table, and are written by one statement of
// one array a column; what waits when an error ends the merge is dropped with the rolled-back
// transaction.
class MergeInserts {
 public:
  explicit MergeInserts(db::UnitOfWork& uow);
  ~MergeInserts();
  MergeInserts(const MergeInserts&) = delete;
  MergeInserts& operator=(const MergeInserts&) = delete;

  void add(MergeRow& row);
  void flush();

 private:
  db::UnitOfWork& uow_;
  const bool pg_;
  // SQLite: a statement per set of columns written.
  std::map<std::vector<size_t>, std::unique_ptr<db::RepeatedStatement>> kept_;
  // PostgreSQL: rows of one table and one set of columns, not yet sent.
  const db::Table* table_ = nullptr;
  std::vector<size_t> columns_;
  std::vector<std::vector<db::Value>> waiting_;
};

}  // namespace tarvo::backup

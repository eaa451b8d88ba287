// The live rows of the generic row merge: read once by natural key, and the inserts written
// through kept or multi-row statements.
#include "backup/restore/merge/live_rows.hpp"

#include "backup/restore/merge/array_insert.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarvo::backup {
namespace {

// PostgreSQL: the rows one insert writes at most.
constexpr size_t kRowsPerInsert = 500;

bool comparable_key_column(const db::Column& column) {
  using T = db::ColumnType;
  return column.type == T::integer || column.type == T::big_integer || column.type == T::string ||
         column.type == T::text;
}

}  // namespace

LiveKeyIndex::LiveKeyIndex(db::UnitOfWork& uow, const db::Table& table,
                           std::vector<std::string> key_fields)
    : key_fields_(std::move(key_fields)) {
  for (const std::string& field : key_fields_) {
    if (!comparable_key_column(db::detail::column_of(table, field))) return;
  }
  usable_ = true;
  const bool ids = merge_table_has_id(table);
  for (MergeRow& row : select_live_rows(uow, table, ids ? "ORDER BY id" : "")) {
    std::optional<std::string> key = key_of(row);
    if (key) rows_.try_emplace(std::move(*key), std::move(row));
  }
}

std::optional<std::string> LiveKeyIndex::key_of(const MergeRow& row) const {
  std::string key;
  for (const std::string& field : key_fields_) {
    const db::Value& value = row.get(field);
    if (std::holds_alternative<std::monostate>(value)) {
      key += 'N';
    } else if (auto* i = std::get_if<int64_t>(&value)) {
      key += 'I' + std::to_string(*i) + ';';
    } else if (auto* s = std::get_if<std::string>(&value)) {
      key += 'S' + std::to_string(s->size()) + ':' + *s;
    } else {
      return std::nullopt;
    }
  }
  return key;
}

const MergeRow* LiveKeyIndex::find(const std::string& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

void LiveKeyIndex::note_added(const MergeRow& row) {
  if (std::optional<std::string> key = key_of(row)) rows_.try_emplace(std::move(*key), row);
}

void LiveKeyIndex::note_replaced(const std::string& replaced_key, const MergeRow& row) {
  std::optional<std::string> key = key_of(row);
  if (key && *key == replaced_key) {
    rows_.insert_or_assign(replaced_key, row);
    return;
  }
  rows_.erase(replaced_key);
  if (key) rows_.try_emplace(std::move(*key), row);
}

MergeInserts::MergeInserts(db::UnitOfWork& uow) : uow_(uow), pg_(uow.database().is_postgres()) {}

MergeInserts::~MergeInserts() = default;

void MergeInserts::add(MergeRow& row) {
  const db::Table& table = row.table();
  if (merge_table_has_id(table) && row.is_null("id")) {
    flush();
    insert_merge_row(uow_, row);
    return;
  }
  std::vector<size_t> columns = merge_insert_columns(row);
  const db::Engine engine = uow_.database().engine();
  if (!pg_) {
    std::unique_ptr<db::RepeatedStatement>& statement = kept_[columns];
    if (!statement) {
      statement = std::make_unique<db::RepeatedStatement>(uow_, merge_insert_sql(table, columns));
    }
    db::Params params;
    params.reserve(columns.size());
    for (size_t i : columns) {
      params.emplace_back("p" + std::to_string(i), merge_bound_value(row, i, engine));
    }
    statement->run(params);
    return;
  }
  if (table_ != &table || columns_ != columns || waiting_.size() >= kRowsPerInsert) {
    flush();
  }
  table_ = &table;
  columns_ = std::move(columns);
  std::vector<db::Value>& values = waiting_.emplace_back();
  values.reserve(columns_.size());
  for (size_t i : columns_) values.push_back(merge_bound_value(row, i, engine));
}

void MergeInserts::flush() {
  if (waiting_.empty()) return;
  std::vector<std::vector<db::Value>> rows = std::move(waiting_);
  waiting_.clear();
  if (columns_.empty()) {
    for (size_t r = 0; r < rows.size(); ++r) db::execute(uow_, merge_insert_sql(*table_, {}));
    return;
  }
  std::vector<std::string> names;
  for (size_t i : columns_) names.push_back(table_->columns[i].name);
  insert_by_column_arrays(uow_, *table_, names, rows);
}

}  // namespace tarvo::backup

#pragma once
// The batched loops of the database merge's history tables (logs, replies, devices,
// snapshots): the staged rows are walked in slices of 500, each slice's new rows written with
// one bulk insert and one log line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/restore/merge.hpp"
#include "base/log.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

inline constexpr size_t kMergeBatchSize = 500;

// Walks `staged` in slices of kMergeBatchSize. `each(row, new_rows)` decides one staged row: it
// appends the live rows to write to `new_rows` (and raises `total_added` for the additions).
// After a slice that produced rows they are inserted at once and "<name>: Added <k> records
// (Total: <total_added>)" is logged; a slice without rows writes and logs nothing.
// `after_slice()` runs after every slice. `write`, when given, inserts a slice's rows in place
// of the model's bulk insert.
template <class M>
using SliceWriter = std::function<void(db::UnitOfWork&, std::vector<M>&)>;
template <class M, class S, class Each, class After = void (*)()>
void merge_in_batches(
    db::UnitOfWork& live, const db::Model<M>& model, const std::string& name,
    const std::vector<S>& staged, const int64_t& total_added, Each&& each,
    After&& after_slice = [] {}, const SliceWriter<M>& write = {}) {
  for (size_t start = 0; start < staged.size(); start += kMergeBatchSize) {
    const size_t end = std::min(staged.size(), start + kMergeBatchSize);
    std::vector<M> new_rows;
    for (size_t i = start; i < end; ++i) each(staged[i], new_rows);
    if (!new_rows.empty()) {
      if (write) {
        write(live, new_rows);
      } else {
        model.bulk_insert(live, new_rows);
      }
      log::info("{}: Added {} records (Total: {})", name, new_rows.size(), total_added);
    }
    after_slice();
  }
}

// The append-only merge of a history table (read under `label`, logged as `name`): a staged row
// whose key (`key_of`, over the `key_columns` of the live rows) neither the live table nor an
// earlier staged row holds is added as `build(row)` made it, without its id; the others are
// skipped. Nothing happens, not even a live read, when the staging table has no rows. The
// summary's "<counter>_added" is set and "<counter>_skipped" raised. `write` as for
// merge_in_batches().
template <class M, class KeyOf, class Build>
void merge_append_only(MergeContext& ctx, const db::Model<M>& model, const std::string& label,
                       const std::string& name, const std::vector<std::string>& key_columns,
                       const std::string& counter, KeyOf&& key_of, Build&& build,
                       const SliceWriter<M>& write = {}) {
  std::vector<M> staged = read_staging(ctx, model, label);
  if (staged.empty()) return;
  log::info("Processing {} {} records...", staged.size(), name);
  std::set<decltype(key_of(staged.front()))> existing;
  model.for_each_columns(ctx.live, key_columns, "", {},
                         [&](const M& row) { existing.insert(key_of(row)); });
  int64_t total_added = 0, skipped = 0;
  merge_in_batches(
      ctx.live, model, name, staged, total_added,
      [&](const M& row, std::vector<M>& new_rows) {
        auto key = key_of(row);
        if (existing.count(key)) {
          ++skipped;
          return;
        }
        M entry = build(row);
        entry.id = 0;
        new_rows.push_back(std::move(entry));
        existing.insert(std::move(key));
        ++total_added;
      },
      [] {}, write);
  ctx.summary[counter + "_added"] = total_added;
  if (skipped) ctx.count(counter + "_skipped", skipped);
}

// A backup's reference to a sub-admin as the live one: null for null or 0, else its entry in
// the map, null when the map has none.
std::optional<int64_t> live_sub_admin_of(const std::map<int64_t, int64_t>& sub_admin_id_map,
                                         const std::optional<int64_t>& backup_id);

}  // namespace tarvo::backup

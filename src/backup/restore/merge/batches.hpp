#pragma once
// The batched loops of the database merge's history tables (logs, replies, devices,
// snapshots): the staged rows are walked in slices of 500, each slice's new rows written with
// one bulk insert and one log line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/key_set.hpp"
#include "base/log.hpp"
#include "db/bulk_load.hpp"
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

// A history entry's key (a tuple of integers, texts, optional texts and optional times, or
// references to them) as one text that equals another key's exactly when the keys are equal: each
// text part by its length, then its bytes (a null part by a length no text has); a time by its
// fields, which are equal exactly when their texts are. Written into `out`, which is cleared first,
// so that a buffer kept over many keys takes no allocation for them.
template <class... Parts>
void encode_entry_key(std::string& out, const std::tuple<Parts...>& key) {
  out.clear();
  auto add = [&out](const std::string* text) {
    const uint32_t size = text ? static_cast<uint32_t>(text->size()) : UINT32_MAX;
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (text) out += *text;
  };
  std::apply(
      [&](const Parts&... part) {
        auto one = [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            add(&value);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out.append(reinterpret_cast<const char*>(&value), sizeof value);
          } else if constexpr (std::is_same_v<T, std::optional<db::DateTime>>) {
            if (!value) {
              add(nullptr);
              return;
            }
            const int32_t fields[] = {value->year,   value->month,  value->day,        value->hour,
                                      value->minute, value->second, value->microsecond};
            out.append(reinterpret_cast<const char*>(fields), sizeof fields);
          } else {
            add(value ? &*value : nullptr);
          }
        };
        (one(part), ...);
      },
      key);
}
template <class... Parts>
std::string encoded_entry_key(const std::tuple<Parts...>& key) {
  std::string out;
  encode_entry_key(out, key);
  return out;
}

// The additions of an append-only merge from which the table's indexes are set aside while
// they are written (db::IndexesSetAside), when they are also at least half as many as the live
// rows: sorting the indexes once then costs less than placing an entry for every row.
inline constexpr size_t kIndexesAsideRows = 2000;

// The append-only merge of a history table (read under `label`, logged as `name`): a staged row
// whose key (`key_of`, over the `key_columns` of the live rows) neither the live table nor an
// earlier staged row holds is added as `build(row)` made it (handed the staged row to keep),
// without its id; the others are skipped. Every staged row is decided first; the additions are
// then written in the staged order, in the slices of merge_in_batches() with their log lines.
// Nothing happens, not even a live read, when the staging table has no rows. The summary's
// "<counter>_added" is set and "<counter>_skipped" raised. `write` as for merge_in_batches();
// `written`, when given, runs after the last slice's write (before the indexes come back).
template <class M, class KeyOf, class Build>
void merge_append_only(MergeContext& ctx, const db::Model<M>& model, const std::string& label,
                       const std::string& name, const std::vector<std::string>& key_columns,
                       const std::string& counter, KeyOf&& key_of, Build&& build,
                       const SliceWriter<M>& write = {},
                       const std::function<void()>& written = {}) {
  std::vector<M> staged = read_staging(ctx, model, label);
  if (staged.empty()) return;
  log::info("Processing {} {} records...", staged.size(), name);
  KeySet existing;
  std::string key;
  existing.reserve(staged.size());
  model.stream_columns(ctx.live, key_columns, "", {}, [&](const M& row) {
    encode_entry_key(key, key_of(row));
    existing.insert(key);
  });
  const size_t live_rows = existing.size();
  existing.reserve(live_rows + staged.size());
  // The additions take the place of the staged rows, in their order (`added` of them), and
  // where each slice of the staged rows ends among them.
  size_t added = 0;
  std::vector<size_t> slice_ends;
  int64_t skipped = 0;
  for (size_t start = 0; start < staged.size(); start += kMergeBatchSize) {
    const size_t end = std::min(staged.size(), start + kMergeBatchSize);
    for (size_t i = start; i < end; ++i) {
      encode_entry_key(key, key_of(staged[i]));
      if (!existing.insert(key)) {
        ++skipped;
        continue;
      }
      M entry = build(std::move(staged[i]));
      entry.id = 0;
      staged[added++] = std::move(entry);
    }
    slice_ends.push_back(added);
  }
  staged.resize(added);
  std::optional<db::IndexesSetAside> aside;
  if (added >= kIndexesAsideRows && added * 2 >= live_rows) {
    aside.emplace(ctx.live, model.table().name);
  }
  std::vector<M> rows;
  rows.reserve(kMergeBatchSize);
  size_t begun = 0;
  for (size_t end : slice_ends) {
    if (end == begun) continue;
    rows.assign(std::make_move_iterator(staged.begin() + static_cast<ptrdiff_t>(begun)),
                std::make_move_iterator(staged.begin() + static_cast<ptrdiff_t>(end)));
    if (write) {
      write(ctx.live, rows);
    } else {
      model.bulk_insert(ctx.live, rows);
    }
    log::info("{}: Added {} records (Total: {})", name, rows.size(), end);
    begun = end;
  }
  if (written) written();
  if (aside) aside->restore();
  ctx.summary[counter + "_added"] = static_cast<int64_t>(added);
  if (skipped) ctx.count(counter + "_skipped", skipped);
}

// A backup's reference to a sub-admin as the live one: null for null or 0, else its entry in
// the map, null when the map has none.
std::optional<int64_t> live_sub_admin_of(const std::map<int64_t, int64_t>& sub_admin_id_map,
                                         const std::optional<int64_t>& backup_id);

}  // namespace tarvo::backup

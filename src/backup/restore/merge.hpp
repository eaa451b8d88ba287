#pragma once
// The database merge of a restore: the rows of the staged backup database brought into the live
// one, table after table (parents first), with identifiers, foreign keys and server references
// translated on the way. Every write of one merge is one live transaction; the driver commits
// once at the end, and any error rolls the whole merge back.
//
// This header is shared by the driver, the generic row merge and the table steps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/restore/conflicts.hpp"
#include "backup/restore/staging.hpp"
#include "base/pyjson.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

// A backup row's id to the id of the live row it became or matched.
using IdMap = std::map<int64_t, int64_t>;

// One row of a declared table as the generic merge handles it: a value for every column of the
// table, by name (null where the row has none). Values keep their column's kind, so a row read
// from one engine is written to the other in that engine's stored form.
class MergeRow {
 public:
  // A row of `table` with every column null.
  explicit MergeRow(const db::Table& table);

  const db::Table& table() const { return *table_; }
  // The value of a column; null for a column the table does not have.
  const db::Value& get(const std::string& column) const;
  // Throws std::out_of_range for a column the table does not have.
  void set(const std::string& column, db::Value value);
  bool is_null(const std::string& column) const;
  // The value as an integer (an integer, or a text of decimal digits), or nothing.
  std::optional<int64_t> integer(const std::string& column) const;
  // The value as text (integers in decimal), or nothing for null.
  std::optional<std::string> text(const std::string& column) const;
  // The values in the table's column order.
  const std::vector<db::Value>& values() const { return values_; }
  // Sets the value of the table's column at `index` (in the table's order).
  void set_at(size_t index, db::Value value);

 private:
  const db::Table* table_;
  std::vector<db::Value> values_;
};

// The plain text form of a value, as warnings show it (integers in decimal, text unchanged).
std::string merge_value_text(const db::Value& value);
// A value as the conflict rules see it, and back (for the column's type).
pyjson::Json merge_value_json(const db::Value& value);
db::Value merge_value_of_json(const pyjson::Json& value, const db::Column& column);

// The state of one merge call that every table step shares.
struct MergeContext {
  MergeContext(db::UnitOfWork& live, db::UnitOfWork& staging) : live(live), staging(staging) {}

  // The merge summary (the fixed template of merge_summary_template(), then what the steps add).
  pyjson::Json summary = pyjson::Json::object();
  // "insert", "merge" or "replace" (the fall-back after a failed user count works as "insert").
  std::string mode = "insert";
  // Every write goes through `live`; `staging` is only read.
  db::UnitOfWork& live;
  db::UnitOfWork& staging;
  std::vector<StagingFailure> staging_failures;
  std::vector<std::string> restore_warnings;

  IdMap sub_admin_id_map, node_id_map, wg_instance_id_map, tunnel_id_map, port_id_map,
      singbox_inbound_id_map, user_id_map, ticket_id_map, routing_relay_id_map;
  // Live ids of the sub-admins the first step added or replaced.
  std::vector<int64_t> sub_admin_restored_ids;
  // The wg1 key and address of each user the users' step added or replaced, as written (""
  // where the row has none): the peer store takes the restored users' peers from them.
  struct RestoredWg1 {
    std::string username, public_key, address;
  };
  std::vector<RestoredWg1> restored_wg1;
  // How a failed staging read is noted (the staging steps' rule; empty: note_staging_failure).
  decltype(StagingSteps::note_failure) note_failure;

  bool replace() const { return mode == "replace"; }
  // Raises summary[key] by `n` (0 when the key is absent).
  void count(const std::string& key, int64_t n = 1);
  // Notes a failed staging read under `label` (logged, recorded, staging rolled back).
  void note_staging_failure(const std::string& label, const std::exception& error);
};

// The 53-key summary every merge starts from (every counter 0, "mode" "unknown").
pyjson::Json merge_summary_template();

// Staging reads. Every row of the table through the staging session, no order asked for; a
// failed read is noted under `label` and gives no rows (try_... gives nothing then).
std::optional<std::vector<MergeRow>> try_read_staging_rows(MergeContext& ctx,
                                                           const db::Table& table,
                                                           const std::string& label);
std::vector<MergeRow> read_staging_rows(MergeContext& ctx, const db::Table& table,
                                        const std::string& label);
template <class M>
std::optional<std::vector<M>> try_read_staging(MergeContext& ctx, const db::Model<M>& model,
                                               const std::string& label) {
  try {
    return model.select(ctx.staging);
  } catch (const std::exception& e) {
    ctx.note_staging_failure(label, e);
    return std::nullopt;
  }
}
template <class M>
std::vector<M> read_staging(MergeContext& ctx, const db::Model<M>& model,
                            const std::string& label) {
  auto rows = try_read_staging(ctx, model, label);
  return rows ? std::move(*rows) : std::vector<M>{};
}

// Live rows of a declared table: the rows a WHERE/ORDER BY tail selects, every column read by
// its type.
std::vector<MergeRow> select_live_rows(db::UnitOfWork& uow, const db::Table& table,
                                       const std::string& tail = "", const db::Params& params = {});
// The same rows handed to `each` one at a time as they are read, none of them kept.
void stream_live_rows(db::UnitOfWork& uow, const db::Table& table, const std::string& tail,
                      const db::Params& params, const std::function<void(MergeRow)>& each);
// Inserts the row leaving out its null columns, so that a column with an insert-time default
// takes it; the table's id column, when null, is assigned by the database and set in the row.
void insert_merge_row(db::UnitOfWork& uow, MergeRow& row);
// The parts of insert_merge_row(): the columns the row's insert writes, by their index in the
// table (its non-null ones, once the insert-time defaults are filled into the row); a column's
// value as bound on `engine`; the statement of those columns (parameter ":p<index>"); whether
// the table has an id column.
std::vector<size_t> merge_insert_columns(MergeRow& row);
db::Value merge_bound_value(const MergeRow& row, size_t index, db::Engine engine);
std::string merge_insert_sql(const db::Table& table, const std::vector<size_t>& columns);
bool merge_table_has_id(const db::Table& table);
// Writes every column of the row but its id, by its id.
void update_merge_row(db::UnitOfWork& uow, const MergeRow& row);

// The generic row merge of one table by natural key.
struct SmartUpsert {
  const db::Table* table = nullptr;  // the live table (the staging one has the same columns)
  std::vector<MergeRow> staging_rows{};
  std::vector<std::string> key_fields{};  // at least one; the first labels the row in warnings
  IdMap id_map{};                         // filled and returned
  std::string id_field = "id";            // "" turns off every identifier step
  std::map<std::string, const IdMap*> fk_maps{};  // foreign-key column to its parent's map
  std::set<std::string> orphan_ok{};              // foreign keys that may become null
  // Columns whose non-empty values stay unique in the live table, in order, each with its rule
  // (an empty function: the column is cleared and a warning written).
  std::vector<std::pair<std::string, ConflictResolver>> unique_fields{};
  std::function<void(MergeRow&)> finalize{};     // last adjustment before the row is written
  std::vector<int64_t>* inserted_ids = nullptr;  // ids of rows written (added or replaced)
};
// Merges the rows and returns the identifier map. Never commits.
IdMap smart_upsert(MergeContext& ctx, SmartUpsert call);

// The live form of a server identifier read from the backup ("main" unchanged, "node_<id>"
// through node_id_map), or nothing when its node has no live counterpart.
std::optional<std::string> remap_server_identifier(const MergeContext& ctx,
                                                   const std::string& identifier);

// ---- The table steps, in the driver's order ----
void merge_sub_admins(MergeContext& ctx);                  // 1
void merge_nodes(MergeContext& ctx);                       // 2
void merge_wireguard_instances(MergeContext& ctx);         // 3
void merge_wireguard_server_links(MergeContext& ctx);      // 4
void merge_tunnel_profiles(MergeContext& ctx);             // 5
void remap_restored_sub_admin_servers(MergeContext& ctx);  // 6
void merge_port_protocols(MergeContext& ctx);              // 7
void merge_port_server_links(MergeContext& ctx);           // 8
void merge_ssl_domains(MergeContext& ctx);                 // 9
void merge_singbox_inbounds(MergeContext& ctx);            // 10
void merge_singbox_server_links(MergeContext& ctx);        // 11
void merge_users(MergeContext& ctx);                       // 12
void merge_sub_admin_api_keys(MergeContext& ctx);          // 13
void merge_sub_admin_daily_usage(MergeContext& ctx);       // 14
void merge_user_logs(MergeContext& ctx);                   // 15
void merge_sub_admin_logs(MergeContext& ctx);              // 16
void merge_tickets(MergeContext& ctx);                     // 17
void merge_ticket_replies(MergeContext& ctx);              // 18
void merge_user_hwids(MergeContext& ctx);                  // 19
void merge_debug_snapshots(MergeContext& ctx);             // 20
void merge_routing_nodes(MergeContext& ctx);               // 21
void merge_routing_groups(MergeContext& ctx);              // 22
void merge_routing_rules(MergeContext& ctx);               // 23
void merge_routing_mappings(MergeContext& ctx);            // 24
void merge_routing_range_mappings(MergeContext& ctx);      // 25
void merge_routing_relays(MergeContext& ctx);              // 26
void merge_routing_relay_tunnels(MergeContext& ctx);       // 27
void merge_routing_traffic_totals(MergeContext& ctx);      // 28

using MergeStep = std::function<void(MergeContext&)>;
// The 28 steps in order, with the driver's flushes after steps 4, 8, 11 and 14.
std::vector<MergeStep> restore_merge_steps();

// The merge driver. Owns `prepared` from the call on and releases it on every path; prepares the
// staging itself when it is null. Returns the summary or throws the error that stopped the
// merge, the live database unchanged. After the commit, the wg1 peer store takes the peers of
// the users it restored as their rows hold them (users.hpp). `steps` replaces the table steps
// (tests).
pyjson::Json merge_restore_database(db::Database& live_db, const std::string& extract_dir,
                                    const std::string& live_db_user,
                                    const std::string& live_db_pass,
                                    std::shared_ptr<PreparedStaging> prepared,
                                    bool replace_existing, const StagingSteps& staging_steps,
                                    const std::vector<MergeStep>& steps = restore_merge_steps());

// The created-at text of duplicate keys: ISO 8601 with "T", microseconds only when not zero,
// aware times normalised to UTC with the offset dropped; "" for null.
std::string created_at_text(const std::optional<db::DateTime>& value);

}  // namespace tarvo::backup

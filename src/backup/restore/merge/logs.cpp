// The merge of the two activity logs: append-only, an entry added unless the live log holds
// one with the same user (or sub-admin) name, action, details and creation time.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "backup/restore/merge.hpp"
#include "backup/restore/merge/array_insert.hpp"
#include "backup/restore/merge/batches.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/bulk_load.hpp"

namespace tarvo::backup {
namespace {

// (name, action, details, creation time), referring to the entry's fields; null details differ
// from empty ones.
using EntryKey = std::tuple<const std::string&, const std::string&,
                            const std::optional<std::string>&, const std::optional<db::DateTime>&>;

EntryKey key_of(const core::UserLog& log) {
  return {log.username, log.action_type, log.details, log.created_at};
}
EntryKey key_of(const core::SubAdminLog& log) {
  return {log.sub_admin_username, log.action_type, log.details, log.created_at};
}

// The live users' owners by user name (null for the main admin's users).
std::unordered_map<std::string, std::optional<int64_t>> live_user_owners(MergeContext& ctx) {
  std::unordered_map<std::string, std::optional<int64_t>> owners;
  core::users().stream_columns(
      ctx.live, {"username", "sub_admin_id"}, "", {},
      [&](const core::User& user) { owners[user.username] = user.sub_admin_id; });
  return owners;
}

// The user-log columns by name, in the order user_log_values() gives their values.
const std::vector<std::string>& user_log_columns() {
  static const std::vector<std::string> columns = {
      "username",  "sub_admin_id", "action_type",  "details",
      "old_value", "new_value",    "performed_by", "performed_by_sub_admin_id",
      "created_at"};
  return columns;
}

std::vector<db::Value> user_log_values(const core::UserLog& log) {
  auto optional = [](const auto& value) {
    return value ? db::Value{*value} : db::Value{std::monostate{}};
  };
  return {log.username, optional(log.sub_admin_id), log.action_type, optional(log.details),
          optional(log.old_value), optional(log.new_value), log.performed_by,
          optional(log.performed_by_sub_admin_id),
          // The model's insert-time default.
          log.created_at ? db::Value{*log.created_at} : db::Value{timeutil::now_utc()}};
}

// The entries by the engine's bulk load, one for every slice (`load`, made on first use and
// finished by the caller), while the table has exactly the columns above (and its id); otherwise
// the model's own bulk insert. The merge runs no other statement on the live unit while the
// slices are written, so PostgreSQL's COPY may hold the connection until then.
SliceWriter<core::UserLog> user_log_writer(std::unique_ptr<db::BulkLoad>& load) {
  const db::Table& table = core::user_logs().table();
  if (!table_has_exactly(table, user_log_columns())) return {};
  return [&table, &load](db::UnitOfWork& live, std::vector<core::UserLog>& rows) {
    if (!load) load = std::make_unique<db::BulkLoad>(live, table, user_log_columns());
    for (const core::UserLog& row : rows) load->add(user_log_values(row));
  };
}

}  // namespace

void merge_user_logs(MergeContext& ctx) {
  // Read once the staged entries are at hand, after the live key set.
  std::optional<std::unordered_map<std::string, std::optional<int64_t>>> owners;
  std::unique_ptr<db::BulkLoad> load;
  merge_append_only(
      ctx, core::user_logs(), "staging_user_logs", "UserLog",
      {"username", "action_type", "details", "created_at"}, "user_log",
      [](const core::UserLog& row) { return key_of(row); },
      [&](core::UserLog entry) {
        if (!owners) owners = live_user_owners(ctx);
        entry.sub_admin_id = live_sub_admin_of(ctx.sub_admin_id_map, entry.sub_admin_id);
        entry.performed_by_sub_admin_id =
            live_sub_admin_of(ctx.sub_admin_id_map, entry.performed_by_sub_admin_id);
        // An entry about a user of this panel carries that user's owner.
        if (auto owner = owners->find(entry.username); owner != owners->end()) {
          entry.sub_admin_id = owner->second;
        }
        return entry;
      },
      user_log_writer(load),
      [&load] {
        if (load) load->finish();
        load.reset();
      });
}

void merge_sub_admin_logs(MergeContext& ctx) {
  // Copied as they are: an entry names its sub-admin by user name only.
  merge_append_only(
      ctx, core::sub_admin_logs(), "staging_sub_logs", "SubAdminLog",
      {"sub_admin_username", "action_type", "details", "created_at"}, "sub_admin_log",
      [](const core::SubAdminLog& row) { return key_of(row); },
      [](const core::SubAdminLog& row) { return row; });
}

}  // namespace tarvo::backup

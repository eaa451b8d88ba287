// The merge of the two activity logs: append-only, an entry added unless the live log holds
// one with the same user (or sub-admin) name, action, details and creation time.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backup/restore_merge.hpp"
#include "backup/restore_merge_batches.hpp"
#include "core/model_audit.hpp"
#include "core/model_users.hpp"

namespace tarvo::backup {
namespace {

// (name, action, details, created-at text); null details differ from empty ones.
using EntryKey = std::tuple<std::string, std::string, std::optional<std::string>, std::string>;

EntryKey key_of(const core::UserLog& log) {
  return {log.username, log.action_type, log.details, created_at_text(log.created_at)};
}
EntryKey key_of(const core::SubAdminLog& log) {
  return {log.sub_admin_username, log.action_type, log.details, created_at_text(log.created_at)};
}

// The key set of the live log, read with the key's columns only.
template <class M>
std::set<EntryKey> live_keys(MergeContext& ctx, const db::Model<M>& model,
                             const std::string& name_column) {
  std::set<EntryKey> keys;
  model.for_each_columns(ctx.live, {name_column, "action_type", "details", "created_at"}, "", {},
                         [&](const M& row) { keys.insert(key_of(row)); });
  return keys;
}

// The live users' owners by user name (null for the main admin's users).
std::map<std::string, std::optional<int64_t>> live_user_owners(MergeContext& ctx) {
  std::map<std::string, std::optional<int64_t>> owners;
  core::users().for_each_columns(
      ctx.live, {"username", "sub_admin_id"}, "", {},
      [&](const core::User& user) { owners[user.username] = user.sub_admin_id; });
  return owners;
}

}  // namespace

void merge_user_logs(MergeContext& ctx) {
  const auto& model = core::user_logs();
  std::vector<core::UserLog> staged = read_staging(ctx, model, "staging_user_logs");
  if (staged.empty()) return;
  log::info("Processing {} UserLog records...", staged.size());
  std::set<EntryKey> existing = live_keys(ctx, model, "username");
  const auto owners = live_user_owners(ctx);

  int64_t total_added = 0, skipped = 0;
  merge_in_batches(ctx.live, model, "UserLog", staged, total_added,
                   [&](const core::UserLog& row, std::vector<core::UserLog>& new_rows) {
                     EntryKey key = key_of(row);
                     if (existing.count(key)) {
                       ++skipped;
                       return;
                     }
                     core::UserLog entry = row;
                     entry.id = 0;
                     entry.sub_admin_id = live_sub_admin_of(ctx.sub_admin_id_map, row.sub_admin_id);
                     entry.performed_by_sub_admin_id =
                         live_sub_admin_of(ctx.sub_admin_id_map, row.performed_by_sub_admin_id);
                     // An entry about a user of this panel carries that user's owner.
                     if (auto owner = owners.find(row.username); owner != owners.end()) {
                       entry.sub_admin_id = owner->second;
                     }
                     new_rows.push_back(std::move(entry));
                     existing.insert(std::move(key));
                     ++total_added;
                   });
  ctx.summary["user_log_added"] = total_added;
  if (skipped) ctx.count("user_log_skipped", skipped);
}

void merge_sub_admin_logs(MergeContext& ctx) {
  const auto& model = core::sub_admin_logs();
  std::vector<core::SubAdminLog> staged = read_staging(ctx, model, "staging_sub_logs");
  if (staged.empty()) return;
  log::info("Processing {} SubAdminLog records...", staged.size());
  std::set<EntryKey> existing = live_keys(ctx, model, "sub_admin_username");

  int64_t total_added = 0, skipped = 0;
  merge_in_batches(ctx.live, model, "SubAdminLog", staged, total_added,
                   [&](const core::SubAdminLog& row, std::vector<core::SubAdminLog>& new_rows) {
                     EntryKey key = key_of(row);
                     if (existing.count(key)) {
                       ++skipped;
                       return;
                     }
                     core::SubAdminLog entry = row;
                     entry.id = 0;
                     new_rows.push_back(std::move(entry));
                     existing.insert(std::move(key));
                     ++total_added;
                   });
  ctx.summary["sub_admin_log_added"] = total_added;
  if (skipped) ctx.count("sub_admin_log_skipped", skipped);
}

}  // namespace tarvo::backup

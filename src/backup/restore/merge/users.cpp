// The users and the sub-admins' API keys of the database merge.
#include "backup/restore/merge/users.hpp"

#include <stdexcept>
#include <utility>

#include "backup/restore/merge/servers.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"

namespace tarvo::backup {
namespace {

constexpr const char* kUsersLabel = "staging_users";

// The rows of the staging user table by a count of its own; 0 when that fails too.
int64_t staged_user_count(MergeContext& ctx) {
  try {
    std::vector<db::Row> rows = db::query(ctx.staging, "SELECT count(*) AS n FROM \"user\"");
    return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
  } catch (const std::exception&) {
    try {
      ctx.staging.rollback();
    } catch (const std::exception&) {
    }
    return 0;
  }
}

// Stops the merge when the staged user table holds rows that the read did not give.
void refuse_unread_users(MergeContext& ctx) {
  int64_t count = staged_user_count(ctx);
  if (count == 0) return;
  std::string reason = "unknown reason";
  for (const StagingFailure& failure : ctx.staging_failures) {
    if (failure.label == kUsersLabel) {
      reason = failure.error;
      break;
    }
  }
  throw std::runtime_error(unread_users_message(count, reason));
}

std::string live_node_ids(const IdMap& node_id_map, const std::string& allowed_nodes) {
  std::string kept;
  size_t start = 0;
  while (start <= allowed_nodes.size()) {
    size_t comma = allowed_nodes.find(',', start);
    if (comma == std::string::npos) comma = allowed_nodes.size();
    std::string part = pytext::strip(std::string_view(allowed_nodes).substr(start, comma - start));
    start = comma + 1;
    if (!pytext::isdecimal(part)) continue;
    std::optional<int64_t> old_id = pytext::to_int(part);
    if (!old_id) continue;
    auto it = node_id_map.find(*old_id);
    if (it == node_id_map.end()) continue;
    if (!kept.empty()) kept += ",";
    kept += std::to_string(it->second);
  }
  return kept;
}

}  // namespace

std::string unread_users_message(int64_t staged_user_count, const std::string& reason) {
  return "Restore aborted: the backup contains " + std::to_string(staged_user_count) +
         " users but they could not be read (" + reason + ").";
}

void finalize_restored_user(const MergeContext& ctx, MergeRow& values) {
  std::optional<std::string> private_key = values.text("wg1_private_key");
  std::optional<std::string> public_key = values.text("wg1_public_key");
  if (private_key && !private_key->empty() && (!public_key || public_key->empty())) {
    values.set("wg1_private_key", std::monostate{});
    values.set("wg1_ip", std::monostate{});
  }
  // Every mode: backup node ids may have moved even on a panel that had no users.
  std::optional<std::string> allowed_nodes = values.text("allowed_nodes");
  if (allowed_nodes && !allowed_nodes->empty()) {
    values.set("allowed_nodes", live_node_ids(ctx.node_id_map, *allowed_nodes));
  }
}

void merge_users(MergeContext& ctx) {
  SmartUpsert call = staged_upsert(ctx, core::user_table(), kUsersLabel, {"username"});
  if (call.staging_rows.empty()) refuse_unread_users(ctx);
  // A user whose reseller was not restored belongs to the main admin.
  call.fk_maps = {{"sub_admin_id", &ctx.sub_admin_id_map}};
  call.orphan_ok = {"sub_admin_id"};
  call.unique_fields = {{"wg1_ip", {}}, {"wg1_public_key", {}}};
  call.finalize = [&ctx](MergeRow& values) {
    finalize_restored_user(ctx, values);
    // The row is written as it stands now.
    ctx.restored_wg1.push_back({values.text("username").value_or(""),
                                pytext::strip(values.text("wg1_public_key").value_or("")),
                                pytext::strip(values.text("wg1_ip").value_or(""))});
  };
  ctx.user_id_map = smart_upsert(ctx, std::move(call));
}

void merge_sub_admin_api_keys(MergeContext& ctx) {
  SmartUpsert call = staged_upsert(ctx, core::sub_admin_api_key_table(), "staging_keys", {"key"});
  // A key whose owner was not restored is left out.
  call.fk_maps = {{"sub_admin_id", &ctx.sub_admin_id_map}};
  smart_upsert(ctx, std::move(call));
}

}  // namespace tarvo::backup

#include "users/sub_admins/usage.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "db/model.hpp"

namespace tarvo::users {
namespace {

std::mutex g_live_usage_mutex;
std::map<int64_t, int64_t> g_live_usage;

// Stored totals per owning sub-admin, summed in the database.
std::map<int64_t, int64_t> usage_by_sub_admin(db::UnitOfWork& uow) {
  std::map<int64_t, int64_t> totals;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT sub_admin_id, "
                 "CAST(SUM(COALESCE(download_bytes, 0) + COALESCE(upload_bytes, 0)) AS BIGINT) "
                 "AS total_usage "
                 "FROM \"user\" WHERE sub_admin_id IS NOT NULL GROUP BY sub_admin_id")) {
    if (auto id = row.integer("sub_admin_id")) totals[*id] = row.integer("total_usage").value_or(0);
  }
  return totals;
}

}  // namespace

void update_sub_admin_usage(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    std::map<int64_t, int64_t> totals = usage_by_sub_admin(uow);
    // Only the total is written, so other columns changed meanwhile are not overwritten.
    for (const db::Row& row : db::query(uow, "SELECT id FROM sub_admin")) {
      int64_t id = row.integer("id").value_or(0);
      auto it = totals.find(id);
      db::execute(uow, "UPDATE sub_admin SET total_data_used_bytes = :t WHERE id = :id",
                  {{"t", it == totals.end() ? int64_t{0} : it->second}, {"id", id}});
    }
    uow.commit();
    {
      std::lock_guard lock(g_live_usage_mutex);
      g_live_usage.clear();
    }
    log::info("Sub-admin data usage successfully updated (Optimized) and live cache reset.");
  } catch (const std::exception& e) {
    uow.rollback();
    log::error("Error in update_sub_admin_usage job: {}", e.what());
  }
}

int64_t sub_admin_live_usage(int64_t sub_admin_id) {
  std::lock_guard lock(g_live_usage_mutex);
  auto it = g_live_usage.find(sub_admin_id);
  return it == g_live_usage.end() ? 0 : it->second;
}

void set_sub_admin_live_usage(int64_t sub_admin_id, int64_t value) {
  std::lock_guard lock(g_live_usage_mutex);
  g_live_usage[sub_admin_id] = value;
}

}  // namespace tarvo::users

/*
 * Answers each read through a single unit of work, which serves both the row lookup and the
 * building of the record. sub_admin_record shapes the list entries and the single answer alike;
 * the list hands it a count gathered beforehand, the single read passes nullopt instead.
 */
#include "web/sub_admins/api/read.hpp"

#include <map>

#include "core/model/users.hpp"
#include "db/model.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/sub_admins/record.hpp"

namespace tarvo::web {

using pyjson::Json;

http::Response api_get_all_sub_admins(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  db::UnitOfWork uow(db);
  const std::vector<core::SubAdmin> rows = core::sub_admins().select(uow, "ORDER BY id");
  const std::map<int64_t, int64_t> counts = user_counts_by_sub_admin(uow);
  Json records = Json::array();
  for (const core::SubAdmin& row : rows) {
    // A sub-admin without users has no entry in the grouped counts, so a missing id is shown as 0.
    auto it = counts.find(row.id);
    records.push_back(sub_admin_record(uow, row, it == counts.end() ? 0 : it->second));
  }
  return http::Response::json({{"success", true}, {"sub_admins", std::move(records)}});
}

http::Response api_get_sub_admin(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  db::UnitOfWork uow(db);
  auto row = core::sub_admins().get(uow, request.view_args.int_arg("sub_admin_id"));
  if (!row) return reply(false, "Sub-admin not found", 404);
  return http::Response::json(
      {{"success", true}, {"sub_admin", sub_admin_record(uow, *row, std::nullopt, true)}});
}

}  // namespace tarvo::web

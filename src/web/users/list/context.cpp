#include "web/users/list/context.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/pyjson_optional.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "subscription/protocol_offer.hpp"
#include "users/sub_admins/shown_amounts.hpp"
#include "web/users/list/rows.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json all_sub_admins(db::UnitOfWork& uow) {
  Json out = Json::array();
  for (const auto& row :
       db::query(uow, "SELECT id, username FROM sub_admin ORDER BY username ASC")) {
    out.push_back(
        {{"id", row.integer("id").value_or(0)}, {"username", row["username"].value_or("")}});
  }
  return out;
}

constexpr const char* ZERO_COUNTERS[] = {"expired_users_count", "disabled_users_count",
                                         "total_download", "total_upload"};

}  // namespace

InstalledProtocols installed_protocols() {
  const subscription::ProtocolSet main = subscription::main_server_protocols();
  return {
      .cisco = main.cisco, .l2tp = main.l2tp, .wireguard = main.wireguard, .singbox = main.singbox};
}

Json admin_list_context(db::UnitOfWork& uow, const UserListArgs& args) {
  Json sub_admins = all_sub_admins(uow);
  OwnerView view = owner_view(args.view_as_admin);
  CountedUserPage counted =
      counted_list_page(uow, owner_users(uow.database().engine(), view), args);
  const int64_t total_users_count = counted.base_total;
  UserPage& page = counted.page;

  Json context = Json::object();
  context["users"] = user_list_rows(page.items);
  InstalledProtocols flags = installed_protocols();
  context["pagination"] = page_json(page);
  context["all_sub_admins"] = std::move(sub_admins);
  context["selected_admin_id"] = view.selected_admin_id();
  context["search"] = args.search;
  context["status"] = args.status;
  context["online_users_count"] = 0;
  context["total_users_count"] = total_users_count;
  for (const char* key : ZERO_COUNTERS) context[key] = 0;
  context["has_cisco"] = flags.cisco;
  context["has_l2tp"] = flags.l2tp;
  context["has_wireguard"] = flags.wireguard;
  context["has_singbox"] = flags.singbox;
  return context;
}

Json sub_admin_stats(db::UnitOfWork& uow, const core::SubAdmin& sub_admin) {
  return sub_admin_stats(sub_admin, core::count_users_of(uow, sub_admin.id));
}

Json sub_admin_stats(const core::SubAdmin& sub_admin, int64_t current_users) {
  Json stats = Json::object();
  stats["current_users"] = current_users;
  stats["max_users"] = pyjson::stored(sub_admin.max_users_limit);
  stats["used_bytes"] = sub_admin.total_data_used_bytes.value_or(0);
  stats["max_gb"] =
      users::shown_amount(sub_admin.id, "total_usage_quota_gb", sub_admin.total_usage_quota_gb);
  stats["mode"] = sub_admin.allocation_mode;
  stats["balance"] = users::shown_amount(sub_admin.id, "wallet_balance", sub_admin.wallet_balance);
  stats["price"] = users::shown_amount(sub_admin.id, "price_per_gb", sub_admin.price_per_gb);
  stats["currency_unit"] = sub_admin.currency_unit;
  return stats;
}

Json sub_admin_allowed_servers(const core::SubAdmin& sub_admin) {
  if (!sub_admin.allowed_servers || sub_admin.allowed_servers->empty()) return Json::array();
  try {
    return pyjson::loads(*sub_admin.allowed_servers);
  } catch (const pyjson::ParseError&) {
    return Json::array();
  }
}

std::optional<Json> sub_admin_list_context(db::UnitOfWork& uow, std::optional<int64_t> sub_admin_id,
                                           const UserListArgs& args) {
  std::optional<core::SubAdmin> sub_admin = core::sub_admin_of(uow, sub_admin_id);
  if (!sub_admin) return std::nullopt;
  // The page's total is the count after every filter; the allowance counts all its users.
  CountedUserPage counted =
      counted_list_page(uow, sub_admin_users(uow.database().engine(), sub_admin->id), args);
  Json stats = sub_admin_stats(*sub_admin, counted.base_total);
  UserPage& page = counted.page;

  Json context = Json::object();
  context["users"] = user_list_rows(page.items);
  context["sub_admin_allowed_servers"] = sub_admin_allowed_servers(*sub_admin);
  context["pagination"] = page_json(page);
  context["online_users_count"] = 0;
  context["total_users_count"] = page.total;
  for (const char* key : ZERO_COUNTERS) context[key] = 0;
  context["search"] = args.search;
  context["status"] = args.status;
  context["sub_admin_stats"] = std::move(stats);
  return context;
}

}  // namespace tarvo::web

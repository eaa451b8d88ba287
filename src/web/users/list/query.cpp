#include "web/users/list/query.hpp"

#include <limits>
#include <map>
#include <vector>

#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "db/pg_array.hpp"
#include "users/status_cache.hpp"
#include "web/users/list/counts_cache.hpp"

namespace tarvo::web {
namespace {

// Download plus upload, a missing counter read as 0, and the limit in bytes by unit. The unit
// test is exact: any other unit matches neither branch.
constexpr const char* TOTAL_TRAFFIC = "(COALESCE(download_bytes, 0) + COALESCE(upload_bytes, 0))";
constexpr const char* GB_LIMIT = "(data_limit * 1024 * 1024 * 1024)";
constexpr const char* MB_LIMIT = "(data_limit * 1024 * 1024)";

std::string near_data_limit() {
  std::string t = TOTAL_TRAFFIC;
  auto branch = [&](const char* unit, const std::string& limit) {
    return std::string("(data_limit_unit = '") + unit + "' AND " + t + " >= " + limit +
           " * 0.85 AND " + t + " < " + limit + ")";
  };
  return "(" + branch("GB", GB_LIMIT) + " OR " + branch("MB", MB_LIMIT) + ")";
}

// "<column> IS NULL". Most users lack a hold, an expiry or a limit, and most belong to the main
// admin: SQLite's planner, which takes such a test for a selective one, would walk the column's
// index and fetch nearly every row through it, twice as slow as reading the table. The unary
// plus keeps it off the index; PostgreSQL plans from its statistics.
std::string is_null(const UserQuery& query, const char* column) {
  return (query.engine() == db::Engine::sqlite ? "+" : "") + std::string(column) + " IS NULL";
}

// The names with live connections (a single empty name when there is none, so that nobody
// matches).
std::vector<std::string> online_names() {
  std::vector<std::string> names;
  for (const auto& [name, status] : users::user_status_snapshot()) {
    if (status.active > 0) names.push_back(name);
  }
  if (names.empty()) names.emplace_back();
  return names;
}

// Python int() of the page argument; 1 where it raises. A whole number too large for 64 bits
// reads as the largest page (past any end), a negative one as 1.
int64_t page_number(const std::string& text) {
  if (auto n = pytext::to_int(text)) return *n;
  std::optional<double> f = pytext::to_float(text);
  if (!f || pytext::strip(text).find_first_of(".eEiInN") != std::string::npos) return 1;
  return *f > 0 ? std::numeric_limits<int64_t>::max() : 1;
}

}  // namespace

std::string data_limit_reached_condition() {
  std::string t = TOTAL_TRAFFIC;
  return "((data_limit_unit = 'GB' AND " + t + " >= " + GB_LIMIT +
         ") OR (data_limit_unit = 'MB' AND " + t + " >= " + MB_LIMIT + "))";
}

// The membership test of the online names, bound as one parameter whatever their number: a
// JSON list read by json_each on SQLite, a text array on PostgreSQL, whose planner then knows
// its length and tests rows against it through a hash (a list taken from a set-returning
// function is guessed at 100 names and may be scanned again for every row).
std::string online_condition(UserQuery& query) {
  std::vector<std::string> names = online_names();
  if (query.engine() == db::Engine::postgres) {
    return "username = ANY(CAST(" + query.bind(db::pg_text_array(names)) + " AS text[]))";
  }
  pyjson::Json list = pyjson::Json::array();
  for (auto& name : names) list.push_back(std::move(name));
  return "username IN (SELECT value FROM json_each(" + query.bind(pyjson::dumps(list)) + "))";
}

std::vector<std::string> split_protocols(const std::string& protocol) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = protocol.find(',', start);
    std::string piece = pytext::strip(protocol.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

UserListArgs user_list_args(const http::Args& query) {
  UserListArgs args;
  if (const std::string* v = query.get("view_as_admin")) args.view_as_admin = *v;
  if (const std::string* v = query.get("page")) args.page = page_number(*v);
  if (const std::string* v = query.get("search")) args.search = pytext::strip(*v);
  if (const std::string* v = query.get("status")) args.status = pytext::strip(*v);
  if (const std::string* v = query.get("protocol")) args.protocol = pytext::strip(*v);
  if (const std::string* v = query.get("sort_by")) args.sort_by = *v;
  if (const std::string* v = query.get("sort_direction")) args.sort_direction = *v;
  return args;
}

pyjson::Json OwnerView::selected_admin_id() const {
  if (sub_admin_id) return *sub_admin_id;
  if (oversized_number) return *oversized_number;
  return "main";
}

OwnerView owner_view(const std::optional<std::string>& selector) {
  OwnerView view;
  if (!selector || !pytext::isdecimal(*selector)) return view;
  if (auto id = pytext::to_int(*selector)) {
    view.sub_admin_id = *id;
  } else {
    std::string digits = pytext::lstrip(*selector, "0");
    view.oversized_number = digits;
  }
  return view;
}

std::string UserQuery::bind(db::Value value) {
  std::string name = "q" + std::to_string(params_.size());
  params_.emplace_back(name, std::move(value));
  return ":" + name;
}

void UserQuery::where(std::string condition) {
  where_ += (where_.empty() ? "" : " AND ") + ("(" + condition + ")");
}

std::string UserQuery::where_clause() const {
  return where_.empty() ? "" : "WHERE " + where_;
}

UserQuery owner_users(db::Engine engine, const OwnerView& view) {
  UserQuery query(engine);
  if (view.sub_admin_id) {
    query.where("sub_admin_id = " + query.bind(*view.sub_admin_id));
  } else if (view.oversized_number) {
    query.where("1 = 0");
  } else {
    query.where(is_null(query, "sub_admin_id"));
  }
  return query;
}

UserQuery sub_admin_users(db::Engine engine, int64_t sub_admin_id) {
  UserQuery query(engine);
  query.where("sub_admin_id = " + query.bind(sub_admin_id));
  return query;
}

int64_t count_users(db::UnitOfWork& uow, const UserQuery& query) {
  return core::users().count(uow, query.where_clause(), query.params());
}

UserCounts count_users(db::UnitOfWork& uow, const UserQuery& base, const UserQuery& narrowed) {
  static ListCountsCache kept;
  const bool same = narrowed.conditions() == base.conditions();
  // The narrowed conditions repeat the base's, which every counted row passes already.
  const std::string sql =
      same ? std::string()
           : "SELECT CAST(COUNT(*) AS BIGINT) AS all_users, CAST(COALESCE(SUM(CASE WHEN " +
                 narrowed.conditions() +
                 " THEN 1 ELSE 0 END), 0) AS BIGINT) AS matching FROM \"user\" " +
                 base.where_clause();
  const db::Params& params = same ? base.params() : narrowed.params();
  const std::optional<std::string> scope =
      ListCountsCache::scope_of(uow, same ? base.where_clause() : sql, params);
  // As they stood before the rows were read: a write after them makes another key.
  const std::uint64_t commits = uow.commits_before();
  std::string files = uow.database().files_stamp();
  if (scope) {
    if (std::optional<UserCounts> found = kept.find(*scope, commits, files)) return *found;
  }
  UserCounts counts;
  if (same) {
    counts.all = counts.matching = count_users(uow, base);
  } else if (std::vector<db::Row> rows = db::query(uow, sql, params); !rows.empty()) {
    counts = {rows.front().integer("all_users").value_or(0),
              rows.front().integer("matching").value_or(0)};
  }
  if (scope) kept.store(*scope, commits, std::move(files), counts);
  return counts;
}

void add_search_filter(UserQuery& query, const std::string& term) {
  if (term.empty()) return;
  std::string pattern = "%" + term + "%";
  // SQLite's LIKE ignores the case of ASCII letters, as its lower() folds only those.
  const char* like = query.engine() == db::Engine::postgres ? " ILIKE " : " LIKE ";
  std::string on_name = query.bind(pattern);
  std::string on_notes = query.bind(pattern);
  query.where("username" + (like + on_name) + " OR notes" + like + on_notes);
}

void add_status_filter(UserQuery& query, const std::string& status, const timeutil::DateTime& now) {
  if (status == "online") {
    query.where(online_condition(query));
  } else if (status == "data_limited") {
    query.where("data_limit IS NOT NULL AND " + data_limit_reached_condition());
  } else if (status == "disabled") {
    query.where("expiry_date < " + query.bind(now) + " OR disabled_until IS NOT NULL");
  } else if (status == "active") {
    query.where("(" + is_null(query, "expiry_date") + " OR expiry_date >= " + query.bind(now) +
                ") AND (" + is_null(query, "data_limit") + " OR NOT " +
                data_limit_reached_condition() + ") AND " + is_null(query, "disabled_until"));
  } else if (status == "near_data_limit") {
    query.where("data_limit IS NOT NULL AND " + near_data_limit());
  } else if (status == "near_expiry") {
    query.where("expiry_date IS NOT NULL AND expiry_date >= " + query.bind(now) +
                " AND expiry_date <= " + query.bind(timeutil::add_days(now, 3)));
  }
}

void add_protocol_filter(UserQuery& query, const std::string& protocol) {
  if (protocol == "all") return;
  std::vector<std::string> requested = split_protocols(protocol);
  auto asked = [&](const char* name) {
    for (const auto& r : requested) {
      if (r == name) return true;
    }
    return false;
  };
  std::vector<std::string> conditions;
  auto flag = [&](const char* column) { return std::string(column) + " = " + query.bind(true); };
  if (asked("openvpn")) conditions.push_back(flag("enable_openvpn"));
  if (asked("l2tp")) conditions.push_back(flag("enable_l2tp"));
  if (asked("cisco")) conditions.push_back(flag("enable_cisco"));
  if (asked("wireguard")) {
    conditions.push_back(flag("enable_wg1") +
                         " OR (allowed_wg_instances IS NOT NULL AND allowed_wg_instances <> " +
                         query.bind(std::string("[]")) + ")");
  }
  if (asked("singbox")) conditions.push_back(flag("enable_singbox"));
  for (auto& c : conditions) query.where(std::move(c));
}

void add_list_filters(UserQuery& query, const UserListArgs& args, const timeutil::DateTime& now) {
  // The conditions are ANDed, so their order changes no result; SQLite tests them in the order
  // written, the cheap flag tests first and the patterns last.
  add_protocol_filter(query, args.protocol);
  add_status_filter(query, args.status, now);
  add_search_filter(query, args.search);
}

void add_list_filters(UserQuery& query, const UserListArgs& args) {
  add_list_filters(query, args, timeutil::now_local());
}

UserOrder user_order(const std::string& sort_by, const std::string& sort_direction,
                     const timeutil::DateTime& now) {
  UserOrder order;
  if (sort_by == "username") {
    order.key = "username";
  } else if (sort_by == "expiryDate") {
    order.key = "expiry_date";
  } else if (sort_by == "traffic") {
    order.key = TOTAL_TRAFFIC;
  } else if (sort_by == "status") {
    order.key =
        "CASE WHEN disabled_until IS NOT NULL THEN 4 WHEN expiry_date < :sort_now THEN 3 "
        "WHEN data_limit IS NOT NULL AND " +
        data_limit_reached_condition() + " THEN 2 ELSE 1 END";
    order.params.emplace_back("sort_now", now);
  }
  order.descending = sort_direction == "desc";
  return order;
}

UserPage list_page(db::UnitOfWork& uow, UserQuery query, const UserListArgs& args) {
  const timeutil::DateTime now = timeutil::now_local();
  add_list_filters(query, args, now);
  return page_users(uow, query, args.page, user_order(args.sort_by, args.sort_direction, now));
}

CountedUserPage counted_list_page(db::UnitOfWork& uow, const UserQuery& base,
                                  const UserListArgs& args) {
  const timeutil::DateTime now = timeutil::now_local();
  UserQuery filtered = base;
  add_list_filters(filtered, args, now);
  UserCounts counts = count_users(uow, base, filtered);
  CountedUserPage out;
  out.base_total = counts.all;
  out.page = page_users(uow, filtered, args.page,
                        user_order(args.sort_by, args.sort_direction, now), counts.matching);
  return out;
}

UserPage page_users(db::UnitOfWork& uow, const UserQuery& query, int64_t page,
                    const UserOrder& order, std::optional<int64_t> known_total) {
  UserPage out;
  out.page = page < 1 ? 1 : page;
  out.total = known_total ? *known_total : count_users(uow, query);
  // Past the last page there is nothing to read (and no offset to compute).
  if (out.page > out.pages()) return out;
  db::Params params = query.params();
  params.insert(params.end(), order.params.begin(), order.params.end());
  params.emplace_back("page_limit", out.per_page);
  params.emplace_back("page_offset", (out.page - 1) * out.per_page);
  const std::string page_of =
      query.where_clause() + " " + order.clause() + " LIMIT :page_limit OFFSET :page_offset";
  if (order.key == "id") {
    out.items = core::users().select(uow, page_of, params);
    return out;
  }
  // Any other order sorts every matching user: the page's ids are picked over narrow rows first
  // and only its users are read whole, put in the same order again (the order's parameters
  // bound a second time under names of their own).
  UserOrder outer = order;
  for (const auto& [name, value] : order.params) {
    const std::string placeholder = ":" + name;
    for (size_t at = outer.key.find(placeholder); at != std::string::npos;
         at = outer.key.find(placeholder, at + placeholder.size() + 5)) {
      outer.key.insert(at + placeholder.size(), "_page");
    }
    params.emplace_back(name + "_page", value);
  }
  out.items = core::users().select(
      uow, "WHERE id IN (SELECT id FROM \"user\" " + page_of + ") " + outer.clause(), params);
  return out;
}

}  // namespace tarvo::web

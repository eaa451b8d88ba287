#pragma once
// The query of the user-list pages: their request arguments, the owner selector of the main
// admin's page, the search, status and protocol filters, the counts, and one page of users
// in the order asked (by id, highest first, unless told otherwise). Everything is filtered,
// counted, ordered and paged in the database, with bound parameters only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "http/multidict.hpp"
#include "web/users/list/paging.hpp"

namespace tarvo::web {

// The query arguments of a list page (the first value of a repeated one counts).
struct UserListArgs {
  std::optional<std::string> view_as_admin;  // as sent, not trimmed
  int64_t page = 1;                          // Python int() of `page`; 1 when it reads as none
  std::string search;                        // trimmed; "" when absent
  std::string status = "all";                // trimmed, compared exactly
  std::string protocol = "all";              // trimmed; comma-separated protocol names
  std::string sort_by = "id";                // as sent: username, expiryDate, traffic, status
  std::string sort_direction = "desc";       // as sent; exactly "desc" is descending
};

UserListArgs user_list_args(const http::Args& query);

// Whose users the main admin's page lists.
struct OwnerView {
  // The sub-admin named by a selector of decimal digits; nothing: the main admin's own users.
  std::optional<int64_t> sub_admin_id;
  // Decimal digits too large for any id (no users): kept as their digits.
  std::optional<std::string> oversized_number;
  // "main", the sub-admin's id as a number, or the digits of an oversized number.
  pyjson::Json selected_admin_id() const;
};

// A selector of decimal digits (of any script, leading zeros ignored) names a sub-admin; an
// absent, empty or any other one ("main", " 7", "-7", "7a", superscript digits) the main admin.
OwnerView owner_view(const std::optional<std::string>& selector);

// The conditions over table "user" that one list applies, joined with AND, and their bound
// parameters.
class UserQuery {
 public:
  explicit UserQuery(db::Engine engine) : engine_(engine) {}

  db::Engine engine() const { return engine_; }
  // Adds a parameter and returns its placeholder (":q0", ":q1", ...).
  std::string bind(db::Value value);
  // Adds a condition, ANDed with the others.
  void where(std::string condition);
  // "WHERE a AND b", or "" without conditions.
  std::string where_clause() const;
  // "(a) AND (b)", or "" without conditions.
  const std::string& conditions() const { return where_; }
  const db::Params& params() const { return params_; }

 private:
  db::Engine engine_;
  std::string where_;
  db::Params params_;
};

// Conditions over table "user" that other user views share. Download plus upload (a missing
// counter read as 0) at or over data_limit in data_limit_unit, "GB" or "MB" exactly: null when
// the limit or the unit is null. The user has live connections in a copy of the online status
// taken now, its names bound in `query` as one parameter whatever their number.
std::string data_limit_reached_condition();
std::string online_condition(UserQuery& query);

// The base queries: the users of an owner view, and the users of one sub-admin.
UserQuery owner_users(db::Engine engine, const OwnerView& view);
UserQuery sub_admin_users(db::Engine engine, int64_t sub_admin_id);

// The users the query selects.
int64_t count_users(db::UnitOfWork& uow, const UserQuery& query);

// The users of a base query and those of the same query with more conditions added (`narrowed`
// holds every condition and parameter of `base`), counted in one pass over the base's users: a
// single count when nothing was added.
struct UserCounts {
  int64_t all = 0;
  int64_t matching = 0;
};
UserCounts count_users(db::UnitOfWork& uow, const UserQuery& base, const UserQuery& narrowed);

// Keeps users whose name or notes contain the term, letter case ignored; "%" and "_" in the
// term stay wildcards. An empty term adds nothing.
void add_search_filter(UserQuery& query, const std::string& term);

// The status filter against the reference time `now`: "online", "data_limited", "disabled",
// "active", "near_data_limit" or "near_expiry"; any other value ("all", "", "Online") adds
// nothing. "online" takes a copy of the live status and binds the names with live connections
// as one parameter, whatever their number.
void add_status_filter(UserQuery& query, const std::string& status, const timeutil::DateTime& now);

// The names of a comma-separated protocol filter: each piece trimmed, empty pieces dropped.
std::vector<std::string> split_protocols(const std::string& protocol);

// Keeps users that have every protocol named in the comma-separated list among "openvpn",
// "l2tp", "cisco", "wireguard" and "singbox" (exact names); other names add nothing.
void add_protocol_filter(UserQuery& query, const std::string& protocol);

// The protocol filter, the status filter against the reference time and the search.
void add_list_filters(UserQuery& query, const UserListArgs& args, const timeutil::DateTime& now);
// The same against now, read once.
void add_list_filters(UserQuery& query, const UserListArgs& args);

// The order of a list over table "user": its sort value, direction and bound parameters.
struct UserOrder {
  std::string key = "id";
  bool descending = true;
  db::Params params;
  std::string clause() const { return "ORDER BY " + key + (descending ? " DESC" : " ASC"); }
};

// The order a list asks for: sort_by "username", "expiryDate" (the expiry date), "traffic"
// (download plus upload) or "status" (4 held by disabled_until, 3 expired before `now`, 2 over
// its data limit, 1 the rest); any other value sorts by id. Descending only for the direction
// "desc" exactly. Ties and users without an expiry date come in the engine's own order.
UserOrder user_order(const std::string& sort_by, const std::string& sort_direction,
                     const timeutil::DateTime& now);

// The query's users in `order`, the given page of USERS_PER_PAGE (a page below 1 is page 1; a
// page past the end has no users, `total` still counting them all). `known_total`: the query's
// count already taken.
UserPage page_users(db::UnitOfWork& uow, const UserQuery& query, int64_t page,
                    const UserOrder& order = {}, std::optional<int64_t> known_total = {});

// The page a list's arguments ask for over a base query: its filters and its order against one
// reading of the clock.
UserPage list_page(db::UnitOfWork& uow, UserQuery query, const UserListArgs& args);

// The same with the base query's own count, both counts taken in one pass.
struct CountedUserPage {
  UserPage page;
  int64_t base_total = 0;
};
CountedUserPage counted_list_page(db::UnitOfWork& uow, const UserQuery& base,
                                  const UserListArgs& args);

}  // namespace tarvo::web

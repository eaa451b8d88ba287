#include "web/users/reset_all_traffic.hpp"

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "core/traffic_state.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/disconnect_sweep.hpp"
#include "users/traffic/counted_ends.hpp"
#include "web/request/guards.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* kMainGroup = "main";
constexpr const char* kMainGroupName = "Main Admin";

// The selected users: the main admin's own (no owner) or one sub-admin's.
struct Group {
  std::optional<int64_t> sub_admin_id;
  std::string name;
  std::string where() const {
    return sub_admin_id ? "WHERE sub_admin_id = :owner" : "WHERE sub_admin_id IS NULL";
  }
  db::Params params() const {
    return sub_admin_id ? db::Params{{"owner", *sub_admin_id}} : db::Params{};
  }
};

// The group of admin_id, or the refusal.
std::variant<Group, http::Response> select_group(db::UnitOfWork& uow, const Json& admin_id) {
  if (admin_id.is_string() && admin_id.get_ref<const std::string&>() == kMainGroup) {
    return Group{std::nullopt, kMainGroupName};
  }
  if (!admin_id.is_string()) {
    throw std::runtime_error(std::string("'") + pytext::type_name(admin_id) +
                             "' object has no attribute 'isdigit'");
  }
  const std::string& text = admin_id.get_ref<const std::string&>();
  if (!pytext::isdigit(text)) return reply(false, "Invalid Admin ID format.", 400);
  std::optional<int64_t> id = pytext::to_int(text);
  if (!id) {
    throw std::runtime_error("invalid literal for int() with base 10: " + pytext::repr_str(text));
  }
  std::optional<core::SubAdmin> owner = core::sub_admins().get(uow, *id);
  if (!owner) return reply(false, "Sub-admin not found.", 404);
  return Group{*id, owner->username};
}

// Counters to zero in one statement and the users' session state dropped, both under the
// state's lock; the file is saved after it is released, then the update committed.
void zero_group(db::Database& db, const Group& group, const std::vector<std::string>& names,
                double reset_at) {
  // What the sessions begun before the reset moved counts nothing after it.
  traffic::note_traffic_resets(names, reset_at);
  db::UnitOfWork uow(db);
  uow.begin_write();
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    db::execute(uow,
                "UPDATE " + db::quote_identifier("user") +
                    " SET download_bytes = 0, upload_bytes = 0 " + group.where(),
                group.params());
    for (const std::string& name : names) state.erase(name);
  });
  core::save_traffic_state();
  uow.commit();
}

http::Response reset_group(db::Database& db, httpclient::Client& node_session, const Json& admin_id,
                           bool sub_admin_caller) {
  std::vector<std::string> names;
  Group group;
  {
    db::UnitOfWork uow(db);
    auto selected = select_group(uow, admin_id);
    if (auto* refused = std::get_if<http::Response>(&selected)) return std::move(*refused);
    group = std::get<Group>(std::move(selected));
    std::set<std::string> seen;
    for (const core::User& user :
         core::users().select_columns(uow, {"username"}, group.where(), group.params())) {
      if (seen.insert(user.username).second) names.push_back(user.username);
    }
  }
  if (names.empty()) return reply(true, "No users found for " + group.name + " to reset.");
  const std::size_t count = names.size();

  const double reset_at = timeutil::now();
  log::info("Calling fast disconnect for all active sessions...");
  // A sub-admin ends only its own users' sessions; the main admin every session found.
  std::optional<std::set<std::string>> only;
  if (sub_admin_caller) only.emplace(names.begin(), names.end());
  users::disconnect_all_active_sessions_fast(db, node_session, only);
  timeutil::pause(RESET_ALL_TRAFFIC_PAUSE_SECONDS);

  zero_group(db, group, names, reset_at);
  return reply(true, "Traffic has been successfully reset and all active sessions killed for " +
                         std::to_string(count) + " users of " + group.name + ".");
}

}  // namespace

http::Response reset_all_traffic(http::Request& request, db::Database& db,
                                 httpclient::Client& node_session) {
  const Json& body = request.json();
  if (!body.is_object()) {
    throw std::runtime_error(std::string("'") + pytext::type_name(body) +
                             "' object has no attribute 'get'");
  }
  Json admin_id = body.contains("admin_id") ? body["admin_id"] : Json();
  const core::RequestSession viewer = audit_session(request);
  const bool sub_admin_caller = viewer.user_role == "sub_admin";
  if (sub_admin_caller) {
    admin_id = viewer.sub_admin_id ? std::to_string(*viewer.sub_admin_id) : "None";
  } else if (viewer.user_role != "main_admin") {
    return reply(false, "Permission denied.", 403);
  }
  if (!pytext::truthy(admin_id)) return reply(false, "Admin ID not provided.", 400);

  try {
    return reset_group(db, node_session, admin_id, sub_admin_caller);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Error in reset_all_traffic: ") + e.what(),
                         e);
    return reply(false, std::string("An unexpected error occurred: ") + db::shown_error_text(e),
                 500);
  }
}

Json reset_all_traffic_control(const Json& page_context) {
  const Json& view = page_context.value("view", Json::object());
  Json control = {
      {"url", core::panel_url("/reset_all_traffic")}, {"choose_group", false}, {"groups", nullptr}};
  if (!view.value("is_main_admin", false)) return control;
  Json groups = Json::array({{{"value", kMainGroup}, {"label", "My own users"}}});
  for (const Json& s : page_context.value("all_sub_admins", Json::array())) {
    groups.push_back({{"value", std::to_string(s["id"].get<int64_t>())},
                      {"label", "Users of " + s["username"].get<std::string>()}});
  }
  control["choose_group"] = true;
  control["groups"] = std::move(groups);
  return control;
}

}  // namespace tarvo::web

#include "web/users/add_user.hpp"

#include <exception>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/live_rooms.hpp"
#include "core/model/users.hpp"
#include "db/error_text.hpp"
#include "db/outage.hpp"
#include "http/session.hpp"
#include "users/allowed_resources.hpp"
#include "users/creation/run.hpp"
#include "users/creation/warnings.hpp"
#include "users/provisioning.hpp"
#include "users/sub_links_file.hpp"
#include "users/subscription_token.hpp"
#include "web/request/guards.hpp"
#include "web/request/outage_answer.hpp"
#include "web/request/reply.hpp"
#include "web/users/add_user_form.hpp"
#include "web/users/after_commit.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refuse(const AddUserRefusal& refusal) {
  return reply(false, refusal.message, refusal.status);
}

// The posted nodes the batch sync may reach: all of them for the main admin; for a sub-admin
// only those among its allowed servers, as its users' own node lists are.
std::vector<std::string> sync_nodes(db::Database& db, const std::vector<std::string>& posted,
                                    const core::SubAdmin* sub_admin) {
  if (!sub_admin) return posted;
  db::UnitOfWork uow(db);
  std::set<int64_t> allowed = users::get_sub_admin_allowed_node_ids(uow, sub_admin);
  std::vector<std::string> out;
  for (const std::string& id : posted) {
    std::optional<int64_t> value = pytext::isdecimal(id) ? pytext::to_int(id) : std::nullopt;
    if (value && allowed.count(*value)) out.push_back(id);
  }
  return out;
}

// Errors reach the caller.
void write_links_file(http::Request& request, const UserCreationServices& services,
                      const std::vector<std::string>& names) {
  std::string host = request.header("Host");
  std::optional<std::string> request_host =
      host.empty() ? std::nullopt : std::optional<std::string>(host);
  users::write_sub_links_file(names, [&](const std::string& name) {
    return users::get_subscription_url_for_user(services.panel.db(), services.secret_key, name,
                                                request_host);
  });
}

// The node sync of the created users, queued on the sync worker: their rows and the nodes they
// may reach are read at its turn, through a short outage of the database, so that a read that
// fails after the creations' commits delays the sync instead of losing it.
void queue_node_sync(const UserCreationServices& services, std::vector<std::string> created,
                     const users::NewUserRequest& shared, const core::SubAdmin* sub_admin) {
  db::Database& db = services.panel.db();
  std::optional<core::SubAdmin> owner;
  if (sub_admin) owner = *sub_admin;
  const users::SyncSwitches switches{.enable_l2tp = shared.enable_l2tp,
                                     .enable_cisco = shared.enable_cisco,
                                     .enable_wg1 = shared.enable_wg1};
  services.syncs.post([&db, &node_session = services.node_session, created = std::move(created),
                       posted = shared.selected_nodes_ids, owner = std::move(owner), switches] {
    std::vector<users::SyncMeta> meta;
    std::vector<std::string> nodes;
    try {
      db::run_through_outage(db, [&](db::UnitOfWork&) {
        meta = users::sync_meta_list(db, created);
        nodes = sync_nodes(db, posted, owner ? &*owner : nullptr);
      });
    } catch (const std::exception& e) {
      log::error("The node sync of {} created user(s) did not start: {}", created.size(), e.what());
      return;
    }
    users::background_sync_task(db, node_session, std::move(meta), nodes, switches);
  });
}

// Why the first failed creation failed, so the dialog can say it ("" when none says).
std::string first_error(const std::vector<Json>& results) {
  for (const Json& result : results) {
    auto error = result.find("error");
    if (error != result.end() && error->is_string()) return error->get<std::string>();
  }
  return "";
}

std::string reply_message(const AddUserParams& params, const std::vector<std::string>& created,
                          std::size_t failed) {
  std::string message = std::to_string(created.size()) + " user(s) created.";
  if (!params.is_bulk && params.username_was_renamed) {
    message += " Note: the requested username was already taken, so it was created as '" +
               created.front() + "' instead.";
  }
  if (failed > 0) message += " Failed: " + std::to_string(failed);
  return message;
}

http::Response create_users(http::Request& request, const UserCreationServices& services,
                            const core::SubAdmin* sub_admin) {
  db::Database& db = services.panel.db();
  AddUserParams params;
  {
    db::UnitOfWork uow(db);
    auto checked = read_add_user_form(uow, request.form(), sub_admin);
    if (const auto* refusal = std::get_if<AddUserRefusal>(&checked)) return refuse(*refusal);
    params = std::move(std::get<AddUserParams>(checked));
    try {
      uow.commit();
    } catch (const std::exception&) {
      uow.rollback();
    }
  }

  std::string room =
      sub_admin ? core::sub_admin_room(sub_admin->id) : std::string(core::ADMIN_NOTIFICATION_ROOM);
  http::socketio::Server* live = services.live;
  auto progress = [live, &room](int64_t current, int64_t total) {
    if (live) live->emit("bulk_progress", {{"current", current}, {"total", total}}, room);
  };
  std::vector<Json> results = users::run_creations(db, services.node_session, params.shared,
                                                   params.usernames_to_create, progress);
  std::vector<std::string> created = users::successful_names(results);
  if (users::failed_for_outage(results)) return outage_answer(request);
  if (created.empty()) {
    return http::Response::json(
        {{"success", false},
         {"message", params.is_bulk ? "Failed to create users." : "Failed to create the user."},
         {"reason", first_error(results)}});
  }

  // The users are stored: what fails from here on is told beside them.
  queue_node_sync(services, created, params.shared, sub_admin);
  // What the main server cannot set up for the new users now, and their nodes that the panel
  // cannot reach (they get the users when they answer again), are named.
  const core::RequestSession viewer = audit_session(request);
  std::vector<std::string> warnings =
      users::creation_warnings(db, services.node_session, created,
                               users::NodeViewer::of(viewer.user_role, viewer.sub_admin_id));
  if (params.is_bulk) {
    after_commit(db, warnings, "The subscription links file was not written",
                 [&](db::UnitOfWork&) { write_links_file(request, services, created); });
  }
  Json rows_html = {{"desktop", ""}, {"mobile", ""}};
  after_commit(db, warnings, "The new users' rows could not be shown (reload the list)",
               [&](db::UnitOfWork&) {
                 Json records = Json::array();
                 for (Json& record : users::new_user_records(db, created)) {
                   records.push_back(std::move(record));
                 }
                 UserRowsView rows = user_rows_view(db, request, services.secret_key, records);
                 rows_html = render_user_rows(services.panel, request, rows);
               });
  Json reply = {{"success", true},
                {"message", reply_message(params, created, results.size() - created.size())},
                {"new_users_html", rows_html}};
  if (!warnings.empty()) reply["warnings"] = warnings;
  return http::Response::json(reply);
}

}  // namespace

http::Response add_user(http::Request& request, const UserCreationServices& services) {
  http::Session& session = http::session(request);
  std::string role = session.get_string("user_role").value_or("");
  std::optional<core::SubAdmin> sub_admin;
  if (role == "sub_admin") {
    db::UnitOfWork uow(services.panel.db());
    const Json* id = session.get("sub_admin_id");
    if (id && id->is_number_integer()) sub_admin = core::sub_admins().get(uow, id->get<int64_t>());
    if (!sub_admin) return refuse({404, "Sub-admin account not found."});
    if (auto refusal = check_sub_admin_allowance(uow, request.form(), *sub_admin)) {
      return refuse(*refusal);
    }
  }
  try {
    return create_users(request, services, sub_admin ? &*sub_admin : nullptr);
  } catch (const std::exception& e) {
    log::error("Error in add_user: {}", e.what());
    if (db::is_outage(e)) return outage_answer(request);
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

}  // namespace tarvo::web

#include "ssl/domain_routes.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/rules/rows.hpp"
#include "core/ssl_certificates.hpp"
#include "router/apply.hpp"
#include "ssl/domain_names.hpp"
#include "web/request/field_error.hpp"
#include "web/request/reply.hpp"

namespace tarvo::ssl {
namespace {

namespace fs = std::filesystem;
using Json = pyjson::Json;

using web::reply;

// The router's rules name the SSL domains: a change re-applies it. Its own failure never fails
// the request.
void reapply_router(db::Database& db, const char* after) {
  try {
    (void)router::routing_apply_and_reload(db);
  } catch (const std::exception& error) {
    log::error("Routing reload after SSL domain {} failed: {}", after, error.what());
  }
}

// A text member of the body, `fallback` when absent; anything but text is the client's wrongly
// typed field.
std::string text_member(const Json& body, const char* name, const char* fallback) {
  auto it = body.find(name);
  if (it == body.end()) return fallback;
  return web::field_text(*it, name);
}

std::string cert_status(std::size_t count) {
  if (count > 0) return "Active (" + std::to_string(count) + " Domains)";
  std::error_code ec;
  if (fs::exists(paths::real(ACME_SH_PATH), ec)) return "ACME Installed (No Domains)";
  return "Not Configured";
}

// Removes the domain's folder when it lies directly in SSL_DIR/live; a name that would lead
// elsewhere is left alone.
void remove_domain_folder(const std::string& domain) {
  const fs::path live =
      fs::path(paths::real(std::string(core::PANEL_SSL_DIR) + "/live")).lexically_normal();
  const fs::path folder = fs::path(paths::real(ssl_domain_cert_dir(domain))).lexically_normal();
  if (folder.parent_path() != live || folder.filename().empty() || folder.filename() == "." ||
      folder.filename() == "..") {
    return;
  }
  if (!fs::exists(fs::symlink_status(folder))) return;
  fs::remove_all(folder);  // a link is removed itself, never followed
}

}  // namespace

http::Response get_ssl_domains(http::Request&, db::Database& db) {
  db::UnitOfWork uow(db);
  Json domains = Json::array();
  const std::vector<core::SSLDomain> rows = core::ssl_domains().select(uow);
  for (const core::SSLDomain& row : rows) {
    std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, row.sub_admin_id);
    domains.push_back(Json{
        {"id", row.id},
        {"domain", row.domain},
        {"role", row.role},
        {"sub_admin_name", owner ? owner->username : "None"},
        {"status", row.status.empty() ? "pending" : row.status},
        {"last_error", row.last_error ? Json(*row.last_error) : Json(nullptr)},
        {"last_issued_at",
         row.last_issued_at ? Json(timeutil::isoformat(*row.last_issued_at)) : Json(nullptr)},
    });
  }
  return http::Response::json(
      Json{{"success", true}, {"domains", domains}, {"cert_status", cert_status(rows.size())}});
}

namespace {

// The addition of a domain from a body that is an object; a wrongly typed field throws a
// FieldError.
http::Response add_domain(const Json& body, db::Database& db) {
  const std::string domain = pytext::lower(pytext::strip(text_member(body, "domain", "")));
  const std::string role = text_member(body, "role", "main_panel");
  const auto owner_field = body.find("sub_admin_id");
  const bool has_owner = owner_field != body.end() && pytext::truthy(*owner_field);

  if (domain.empty()) return reply(false, "Domain is required", 400);
  if (!is_valid_ssl_domain(domain)) return reply(false, INVALID_SSL_DOMAIN_MESSAGE, 400);
  db::UnitOfWork uow(db);
  uow.begin_write();
  if (core::ssl_domains().first(uow, "WHERE domain = :d", {{"d", domain}})) {
    return reply(false, "Domain already exists", 400);
  }
  if (role.find("reseller") != std::string::npos && !has_owner) {
    return reply(false, "Sub-Admin is required for reseller roles", 400);
  }
  try {
    core::SSLDomain row;
    row.domain = domain;
    row.role = role;
    if (has_owner) row.sub_admin_id = web::whole_number_field(*owner_field, "sub_admin_id");
    // Every column by its rule (the role one of the four), as the restore takes it.
    if (auto refused = rules::row_refusal(core::ssl_domains(), row)) {
      return reply(false, refused->message, 400);
    }
    core::ssl_domains().insert(uow, row);
    uow.commit();
  } catch (const web::FieldError&) {
    throw;
  } catch (const std::exception& error) {
    return reply(false, error.what(), 500);
  }
  uow.release();
  reapply_router(db, "add");
  return reply(true, SSL_DOMAIN_ADDED_MESSAGE, 200);
}

}  // namespace

http::Response add_ssl_domain(http::Request& request, db::Database& db) {
  try {
    return add_domain(web::object_or_refuse(request.json()), db);
  } catch (const web::FieldError& e) {
    return web::field_error_reply(e);
  }
}

http::Response delete_ssl_domain(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::optional<core::SSLDomain> row =
      core::ssl_domains().get(uow, request.view_args.int_arg("id"));
  if (!row) return reply(false, "Not found", 404);
  try {
    remove_domain_folder(row->domain);
    core::ssl_domains().remove(uow, row->id);
    uow.commit();
  } catch (const std::exception& error) {
    return reply(false, error.what(), 500);
  }
  uow.release();
  reapply_router(db, "delete");
  return reply(true, SSL_DOMAIN_DELETED_MESSAGE, 200);
}

http::Response get_sub_admins_list_internal(http::Request&, db::Database& db) {
  db::UnitOfWork uow(db);
  Json list = Json::array();
  for (const core::SubAdmin& row :
       core::sub_admins().select_columns(uow, {"username"}, "ORDER BY username")) {
    list.push_back(Json{{"id", row.id}, {"username", row.username}});
  }
  return http::Response::json(Json{{"success", true}, {"sub_admins", list}});
}

}  // namespace tarvo::ssl

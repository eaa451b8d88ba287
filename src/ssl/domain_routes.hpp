#pragma once
// The main admin's list of SSL domains: listing the entries with their issue status, adding one
// (no certificate is obtained until the issuance runs), deleting one with its certificate
// folder, and the sub-admins for the page's owner selector. Adds and deletes re-apply the router,
// whose direct-route rules name the panel's own domains. Guarded by main_admin_required.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::ssl {

// The acme.sh script; its presence alone tells that acme.sh is installed.
inline constexpr const char* ACME_SH_PATH = "/root/.acme.sh/acme.sh";

inline constexpr const char* SSL_DOMAIN_ADDED_MESSAGE =
    "Domain added. Click 'Issue/Update SSL' to apply.";
inline constexpr const char* SSL_DOMAIN_DELETED_MESSAGE = "Domain and certificate files deleted.";
inline constexpr const char* INVALID_SSL_DOMAIN_MESSAGE =
    "Invalid domain name: use a host name such as panel.example.com, or *.example.com";

// GET /api/v1/ssl/domains: {success, domains: [{id, domain, role, sub_admin_name ("None"
// without one), status ("pending" when empty), last_error, last_issued_at (isoformat or null)}],
// cert_status: "Active (<n> Domains)", else "ACME Installed (No Domains)" when ACME_SH_PATH
// exists, else "Not Configured"}.
http::Response get_ssl_domains(http::Request& request, db::Database& db);

// POST /api/v1/ssl/domains, JSON {domain, role (default main_panel), sub_admin_id}: the domain
// trimmed and in lower case; 400 "Domain is required", INVALID_SSL_DOMAIN_MESSAGE, "Domain
// already exists", "Sub-Admin is required for reseller roles" (a role holding "reseller" without
// a sub-admin id: absent, null, "", 0 or false); then the row is stored (sub_admin_id as Python
// int() of it), the router re-applied and 200 SSL_DOMAIN_ADDED_MESSAGE. A failing store: 500
// with the error's text, nothing stored. A router failure is logged only.
http::Response add_ssl_domain(http::Request& request, db::Database& db);

// DELETE /api/v1/ssl/domains/<int:id>: 404 "Not found"; else the domain's folder of
// SSL_DIR/live removed (only when it lies directly in "live"), the row deleted, the router
// re-applied and 200 SSL_DOMAIN_DELETED_MESSAGE. Failures: 500 with the error's text.
http::Response delete_ssl_domain(http::Request& request, db::Database& db);

// GET /get_sub_admins_list_internal: {success, sub_admins: [{id, username}]} ordered by
// username, whatever their state.
http::Response get_sub_admins_list_internal(http::Request& request, db::Database& db);

}  // namespace tarvo::ssl

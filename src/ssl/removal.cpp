/*
 * Deletes all domain rows, then the "live" folder, asks for a restart and answers with the address
 * to open next. The order matters for that address, because the scheme is taken from the
 * certificates still present after the removal. It refuses to start while an issuance is running.
 */
#include "ssl/removal.hpp"

#include <exception>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/panel_restart.hpp"
#include "core/settings.hpp"
#include "core/ssl_certificates.hpp"
#include "db/model.hpp"
#include "ssl/issuance.hpp"
#include "ssl/panel_address.hpp"

namespace tarvo::ssl {
namespace {

namespace fs = std::filesystem;
using Json = pyjson::Json;

// The host of a Host header without its port; a bracketed IPv6 literal stays whole.
std::string host_without_port(const std::string& host) {
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    // "[::1]:8443" gives "[::1]"; without the closing bracket the text is returned unchanged.
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

http::Response remove_ssl_completely(http::Request& request, db::Database& db) {
  if (ssl_issuance_running()) {
    return http::Response::json(Json{{"success", false}, {"message", SSL_ISSUE_RUNNING_MESSAGE}});
  }
  try {
    {
      // The inner block ends the unit of work before files are touched.
      db::UnitOfWork uow(db);
      uow.begin_write();
      db::execute(uow, "DELETE FROM ssl_domain");
      uow.commit();
    }
    const fs::path live = paths::real(std::string(core::PANEL_SSL_DIR) + "/live");
    // symlink_status does not follow links, so a dangling link is removed as well; for a link,
    // remove_all deletes the link and not its target.
    if (fs::exists(fs::symlink_status(live))) fs::remove_all(live);
    core::restart_to_http_later();
    const Json settings = core::load_settings();
    const std::string redirect = panel_scheme() + "://" +
                                 host_without_port(request.header("Host")) + ":" +
                                 panel_port_text() + admin_url_suffix(settings);
    return http::Response::json(
        Json{{"success", true}, {"message", SSL_REMOVED_MESSAGE}, {"redirect_url", redirect}});
  } catch (const std::exception& error) {
    log::error("Error removing SSL: {}", error.what());
    return http::Response::json(Json{{"success", false}, {"message", error.what()}}, 500);
  }
}

}  // namespace tarvo::ssl

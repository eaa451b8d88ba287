/*
 * Puts an uploaded certificate and key into service as the panel's root pair, or takes the pair
 * out, and schedules a panel restart once the change has returned without throwing. An upload
 * passes through presence test, pair check, installation and restart in that order, so a refused
 * pair never reaches installation. The two removal routes share one helper and differ in a flag
 * and the success text. Exceptions become replies here, which is why a failed change skips the
 * restart.
 */
#include "web/settings/ssl_root_routes.hpp"

#include <exception>
#include <string>

#include "core/panel_restart.hpp"
#include "core/ssl_root_pair.hpp"
#include "db/error_text.hpp"
#include "http/disk_full.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

// The `pair` case leaves the switch so that the mismatch text also ends the function for a value
// outside the three stages.
const char* refusal_prefix(core::PairRefused::Stage stage) {
  switch (stage) {
    case core::PairRefused::Stage::certificate:
      return "Invalid certificate file: ";
    case core::PairRefused::Stage::key:
      return "Invalid private key file: ";
    case core::PairRefused::Stage::pair:
      break;
  }
  return "Certificate and key do not match: ";
}

http::Response remove_pair(bool renewal_schedule, const char* done) {
  try {
    core::remove_root_pair(renewal_schedule);
    core::restart_panel_service_later();
    return reply(true, done, 200);
  } catch (const std::exception& error) {
    return reply(false, std::string("Error removing certificate: ") + db::shown_error_text(error),
                 500);
  }
}

}  // namespace

http::Response upload_ssl(http::Request& request) {
  try {
    const http::UploadedFile* cert = request.files().get("cert_file");
    const http::UploadedFile* key = request.files().get("key_file");
    if (!cert || !key || cert->filename.empty() || key->filename.empty()) {
      return reply(false, SSL_FILES_REQUIRED_MESSAGE, 400);
    }
    const std::string cert_pem = cert->data.str();
    const std::string key_pem = key->data.str();
    // A refused pair has its own handler because it is the uploader's mistake and answers 400,
    // while the outer handlers answer for failures of the work itself.
    try {
      core::check_uploaded_pair(cert_pem, key_pem);
    } catch (const core::PairRefused& refused) {
      return reply(false,
                   refusal_prefix(refused.stage) + std::string(db::shown_error_text(refused)), 400);
    }
    core::install_root_pair(cert_pem, key_pem);
    core::restart_panel_service_later();
    return reply(true, SSL_UPLOADED_MESSAGE, 200);
  } catch (const http::DiskFull& full) {
    // Handlers are tried in order, so this one stands before the general one to keep its own
    // answer.
    return http::disk_full_answer(request, full.needed());
  } catch (const std::exception& error) {
    return reply(false, std::string("Error processing SSL files: ") + db::shown_error_text(error),
                 500);
  }
}

http::Response remove_manual_ssl(http::Request&) {
  return remove_pair(false, MANUAL_SSL_REMOVED_MESSAGE);
}

http::Response remove_letsencrypt(http::Request&) {
  return remove_pair(true, LETSENCRYPT_REMOVED_MESSAGE);
}

}  // namespace tarvo::web

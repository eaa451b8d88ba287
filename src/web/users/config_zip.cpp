#include "web/users/config_zip.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "http/files.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"
#include "protocols/openvpn/multi_server_profile.hpp"
#include "protocols/openvpn/paths.hpp"
#include "web/users/config_zip_bundle.hpp"
#include "web/users/config_zip_link.hpp"
#include "web/users/request_admission.hpp"

namespace tarvo::web {
namespace {

int64_t path_integer(const std::string& text) {
  std::optional<int64_t> value = pytext::to_int(text);
  if (!value) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(text));
  }
  return *value;
}

// The profile's text and download name.
std::pair<std::string, std::string> build_profile(db::Database& db, http::Request& request) {
  const std::string& username = request.view_args["username"];
  const std::string& server_type = request.view_args["server_type"];
  db::UnitOfWork uow(db);
  if (server_type == "multi_server") return openvpn::generate_multi_ovpn_content(uow, username);
  const int64_t endpoint_id = path_integer(request.view_args["endpoint_id"]);
  const int64_t port = path_integer(request.view_args["port"]);
  openvpn::EndpointProfile profile = openvpn::generate_specific_ovpn_content(
      uow, username, server_type, endpoint_id, port, request.view_args["protocol"]);
  return {std::move(profile.content), std::move(profile.download_name)};
}

http::Response failure(const std::string& username, const std::string& message,
                       const std::exception& error) {
  log::write_exception(log::Level::error,
                       "Failed to create ZIP file for " + log::shown(username) + ": " + message,
                       error);
  return http::Response::json({{"success", false}, {"message", message}}, 500);
}

}  // namespace

http::Response create_zip_for_config(http::Request& request, const ConfigZipServices& services) {
  const std::string& username = request.view_args["username"];
  if (!core::is_safe_username(username) ||
      admit_user_request(request, services.db, services.secret_key, username) ==
          UserAdmission::refused) {
    return http::Response::json({{"success", false}, {"message", ZIP_REFUSED_MESSAGE}}, 404);
  }
  try {
    auto [text, download_name] = build_profile(services.db, request);
    if (text.empty() || download_name.empty()) {
      throw std::runtime_error("Failed to generate OVPN content.");
    }
    const std::string bundle = zip_bundle_name(download_name);
    const std::string digest = write_profile_bundle(
        std::string(openvpn::OVPN_FILES_DIR) + "/" + bundle, download_name, text);
    return http::Response::json(
        {{"success", true},
         {"download_url",
          bundle_download_url(bundle, request.header("Host"), services.secret_key, digest)}});
  } catch (const http::HttpError& refusal) {
    return failure(username,
                   std::string(db::shown_error_text(refusal)) + ": " + refusal.description(),
                   refusal);
  } catch (const std::exception& error) {
    return failure(username, db::shown_error_text(error), error);
  }
}

namespace {

// SHA-256 (hex) of a whole open file, read from its start.
std::string digest_of(const http::FileSlice& file) {
  std::string bytes(file.file_size(), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("cannot read the bundle");
    done += static_cast<std::size_t>(got);
  }
  return crypto::sha256_hex(bytes);
}

}  // namespace

http::Response download_zip_file(http::Request& request, const std::string& secret_key) {
  const std::string& filename = request.view_args["filename"];
  if (!filename.ends_with(".zip")) {
    log::warning("Access denied: Non-zip file request: {}", log::shown(filename));
    http::abort(403);
  }
  if (filename.find("..") != std::string::npos) {
    log::warning("Access denied: Path traversal attempt: {}", log::shown(filename));
    http::abort(404);
  }
  const std::string* expires = request.args().get("exp");
  const std::string* signature = request.args().get("sig");
  if (filename.find('\0') != std::string::npos || !expires || !signature) http::abort(404);
  http::Response reply;
  try {
    reply = http::send_from_directory(request, paths::real(openvpn::OVPN_FILES_DIR), filename,
                                      {.as_attachment = true, .content_type = "application/zip"});
  } catch (const std::system_error&) {
    log::warning("File not found by send_from_directory: {}", log::shown(filename));
    http::abort(404);
  }
  // The link is checked against the bytes of the very file that is sent (the open file stays
  // what it is when a new bundle is renamed over its name).
  if (!reply.file ||
      !bundle_link_admits(secret_key, filename, expires, signature, digest_of(*reply.file))) {
    http::abort(404);
  }
  return reply;
}

}  // namespace tarvo::web

/*
 * Checks a certificate and key named by path, stores timestamped copies of them and points the
 * panel's root pair at those copies. set_ssl_paths reads the request and calls
 * validate_and_copy_ssl_files, which reports refusals as a returned text and not as an exception.
 * Only with both copies written are the two root links replaced, and only with both links in place
 * is the restart asked for. The links lead to the copies, so later changes to the files the user
 * named do not reach the panel.
 */
#include "ssl/manual_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "core/ssl_certificates.hpp"
#include "core/ssl_root_pair.hpp"
#include "web/request/reply.hpp"

namespace tarvo::ssl {
namespace {

using Json = pyjson::Json;

using web::reply;

// stat follows links, so a dangling link counts as missing, and so does a path that cannot be
// examined.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(paths::real(path).c_str(), &st) == 0;
}

// A file's bytes; an unreadable one throws with its reason.
std::string read_whole(const std::string& path) {
  std::optional<std::string> text = files::read(path);
  if (!text) throw std::system_error(ENOENT, std::generic_category(), path);
  return *text;
}

std::string in_ssl_dir(const std::string& name) {
  return std::string(core::PANEL_SSL_DIR) + "/" + name;
}

// Whatever stands at `path` (a file, a link, a dangling link) replaced by a link to `target`.
void link_root(const std::string& path, const std::string& target) {
  const std::string real = paths::real(path);
  struct stat st {};
  // lstat looks at the link itself. With stat a dangling link would seem absent, and symlink would
  // then fail because the name is taken. unlink removes the link and leaves its target; a
  // directory here makes it fail and throws.
  if (::lstat(real.c_str(), &st) == 0 && ::unlink(real.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
  }
  if (::symlink(paths::real(target).c_str(), real.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot link " + path);
  }
}

// An absent or null member becomes "", which the caller answers with 400; a value of another type
// throws and ends as its 500.
std::string text_of(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(name) + " must be text");
  return it->get<std::string>();
}

}  // namespace

std::pair<bool, std::variant<AdoptedPair, std::string>> validate_and_copy_ssl_files(
    const std::string& cert_path, const std::string& key_path) {
  try {
    if (!exists_following_links(cert_path) || !exists_following_links(key_path)) {
      return {false, std::string("One or both files do not exist")};
    }
    // Each file is read once and kept in memory, so the bytes that are checked are the very bytes
    // written to the copies.
    std::string cert_pem, key_pem;
    try {
      cert_pem = read_whole(cert_path);
    } catch (const std::exception& error) {
      return {false, std::string("Invalid certificate file: ") + error.what()};
    }
    try {
      key_pem = read_whole(key_path);
    } catch (const std::exception& error) {
      return {false, std::string("Invalid private key file: ") + error.what()};
    }
    try {
      core::check_uploaded_pair(cert_pem, key_pem);
    } catch (const core::PairRefused& refused) {
      // The stage of the refusal picks the prefix, so the message names the file at fault; any
      // other stage is reported as a mismatch.
      const char* prefix =
          refused.stage == core::PairRefused::Stage::certificate ? "Invalid certificate file: "
          : refused.stage == core::PairRefused::Stage::key       ? "Invalid private key file: "
                                                           : "Certificate and key do not match: ";
      return {false, prefix + std::string(refused.what())};
    }
    files::ensure_dir(core::PANEL_SSL_DIR, 0700);
    // Taken once, so both names carry the same stamp and the pair can be recognised. It counts
    // whole seconds: a second call within the same second uses the same two names.
    const std::string stamp = timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S");
    AdoptedPair copies{in_ssl_dir("cert_" + stamp + ".pem"), in_ssl_dir("key_" + stamp + ".pem")};
    files::replace(copies.cert_path, cert_pem, 0644);
    files::replace(copies.key_path, key_pem, 0600);
    return {true, copies};
  } catch (const std::exception& error) {
    return {false, std::string("Error processing SSL files: ") + error.what()};
  }
}

http::Response set_ssl_paths(http::Request& request) {
  try {
    const Json& body = request.json();
    if (!body.is_object()) throw std::invalid_argument("the request body is not a JSON object");
    const std::string cert_path = text_of(body, "cert_path");
    const std::string key_path = text_of(body, "key_path");
    if (cert_path.empty() || key_path.empty()) {
      return reply(false, "Both certificate and key paths are required", 400);
    }
    auto [ok, detail] = validate_and_copy_ssl_files(cert_path, key_path);
    // The variant holds the text when ok is false and the pair when it is true; std::get throws if
    // the two are mixed up.
    if (!ok) return reply(false, std::get<std::string>(detail), 400);
    const AdoptedPair& copies = std::get<AdoptedPair>(detail);
    link_root(in_ssl_dir("cert.pem"), copies.cert_path);
    link_root(in_ssl_dir("key.pem"), copies.key_path);
    core::restart_panel_service_later();
    return http::Response::json(Json{{"success", true},
                                     {"message", SSL_PATHS_SAVED_MESSAGE},
                                     {"cert_path", copies.cert_path},
                                     {"key_path", copies.key_path}});
  } catch (const std::exception& error) {
    return reply(false, std::string("Error saving SSL paths: ") + error.what(), 500);
  }
}

}  // namespace tarvo::ssl

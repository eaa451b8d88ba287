#pragma once
// A certificate and key that already lie on the main server adopted as the panel's root pair:
// both checked, copied into SSL_DIR under one timestamp, the root cert.pem and key.pem made
// links to the copies, and the panel restarted so its HTTPS server serves them by default.
#include <string>
#include <utility>
#include <variant>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::ssl {

inline constexpr const char* SSL_PATHS_SAVED_MESSAGE = "SSL certificate paths saved successfully!";

// The new copies' system paths.
struct AdoptedPair {
  std::string cert_path;
  std::string key_path;
};

// Both paths (system paths) must exist ("One or both files do not exist"), the certificate file
// hold a PEM certificate ("Invalid certificate file: <why>"), the key file a PEM private key
// without a pass phrase ("Invalid private key file: <why>"), and the key belong to the
// certificate ("Certificate and key do not match: <why>"); then SSL_DIR is made (0700) when
// missing and the files copied to cert_<%Y%m%d_%H%M%S>.pem (0644) and key_<same>.pem (0600),
// each written whole under its final mode. Any other failure: "Error processing SSL files:
// <why>". Never throws.
std::pair<bool, std::variant<AdoptedPair, std::string>> validate_and_copy_ssl_files(
    const std::string& cert_path, const std::string& key_path);

// POST /set_ssl_paths, JSON {cert_path, key_path}, behind main_admin_refusal: 400 "Both
// certificate and key paths are required" or the check's message; then the root pair replaced
// by links to the copies (whatever stood there, a dangling link included), the panel restarted
// 3 s later, and 200 {success, message: SSL_PATHS_SAVED_MESSAGE, cert_path, key_path}. Any
// other failure: 500 "Error saving SSL paths: <why>" and no restart.
http::Response set_ssl_paths(http::Request& request);

}  // namespace tarvo::ssl

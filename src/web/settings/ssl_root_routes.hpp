#pragma once
// The main admin's routes over the panel's root certificate pair: installing an uploaded pair
// and taking it out of service. Each answers {"success", "message"}; a change that is done
// restarts the panel 3 s later, after the reply. The rules are guarded by main_admin_refusal
// (401 "Unauthorized" before the body is read).
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* SSL_FILES_REQUIRED_MESSAGE =
    "Both certificate and key files are required";
inline constexpr const char* SSL_UPLOADED_MESSAGE = "SSL certificate and key uploaded successfully";
inline constexpr const char* MANUAL_SSL_REMOVED_MESSAGE =
    "Manual SSL certificate removed successfully";
inline constexpr const char* LETSENCRYPT_REMOVED_MESSAGE =
    "Let's Encrypt certificate removed successfully";

// POST multipart /upload_ssl, files cert_file and key_file: 400 SSL_FILES_REQUIRED_MESSAGE when
// either is missing or has an empty file name; 400 "Invalid certificate file: <entries>",
// "Invalid private key file: <entries>" or "Certificate and key do not match: <entries>" from
// the pair checks (nothing written); then the pair installed (core::install_root_pair) and
// 200 SSL_UPLOADED_MESSAGE. Any other failure: 500 "Error processing SSL files: <error>", no
// restart.
http::Response upload_ssl(http::Request& request);

// POST /remove_manual_ssl and /remove_letsencrypt (the latter also deletes the renewal
// schedule): core::remove_root_pair, then 200 with the route's message, whether or not
// anything was there. A failed deletion: 500 "Error removing certificate: <error>", no restart.
http::Response remove_manual_ssl(http::Request& request);
http::Response remove_letsencrypt(http::Request& request);

}  // namespace tarvo::web

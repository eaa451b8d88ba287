#pragma once
// What the panel's own certificate folder tells other parts: whether the panel has its
// certificate pair, and the name its newest certificate is made out for.
#include <optional>
#include <string>

namespace tarvo::core {

// cert.pem and key.pem (the pair the HTTPS server loads), the timestamped copies
// cert_<time>.pem and key_<time>.pem, and "live" with one folder per domain.
inline constexpr const char* PANEL_SSL_DIR = "/etc/ssl/tarvocore";

// Both cert.pem and key.pem exist in the folder (links followed).
bool panel_certificate_pair_exists();
// The pair exists, or "live" holds at least one entry of any name (none is opened). A "live"
// that exists but cannot be listed throws std::filesystem::filesystem_error.
bool panel_serves_https_files();

// The subject common name (the first, as UTF-8) of the certificate file whose name begins with
// "cert_", ends with ".pem" and sorts last; without such a file, of cert.pem when it exists.
// Nothing when there is no certificate or its subject has no common name. Never throws: a
// missing folder or an unreadable or invalid file prints "⚠️ Error in
// get_latest_ssl_common_name: <why>" and gives nothing (no other file is tried).
std::optional<std::string> get_latest_ssl_common_name();

// The name the newest timestamped copy (cert_*.pem sorting last) is made out for: the first DNS
// name of its subject alternative names, else its subject's first common name, else nothing;
// no copy gives nothing (cert.pem is never read). Never throws: a missing folder or an
// unreadable or invalid newest copy prints "⚠️ Error reading SSL domain: <why>" and gives
// nothing (no older copy is tried).
std::optional<std::string> get_ssl_domain();

}  // namespace tarvo::core

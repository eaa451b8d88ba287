#pragma once
// The download link of a ZIP bundle: where the panel answers (host, port, scheme) and a
// signature that lets the link work for one day.
#include <optional>
#include <string>

namespace tarvo::web {

inline constexpr double BUNDLE_LINK_LIFETIME = 24 * 3600;

// "<scheme>://<host>:<port>/ovpnfiles/<bundle>?exp=<unix time>&sig=<hex>", valid until one
// day from now and only for the bundle's bytes whose SHA-256 (hex) is `content_digest`:
// bundle names are shared (two users' profiles can give the same name), so a link stops
// working once another request has written other bytes under its name. The host: settings
// subscription_domain stripped, else the common name of the panel's newest certificate, else the
// request's Host up to its first ":". A subscription domain written with a scheme ("https://d")
// gives its own scheme; else https when cert.pem and key.pem are both in the certificate folder,
// http otherwise. The port: PANEL_PORT when set, else the panel's unit file (the listening port
// without a unit; core::PanelPortError when the unit gives none). The bundle name must be made of
// URL-safe characters (zip_bundle_name's).
std::string bundle_download_url(const std::string& bundle_name, const std::string& request_host,
                                const std::string& secret_key, const std::string& content_digest);

// HMAC-SHA256 (hex) of the bundle name, the expiry time and the bundle's digest with the
// secret key.
std::string bundle_signature(const std::string& secret_key, const std::string& bundle_name,
                             const std::string& expires, const std::string& content_digest);

// Whether a download link's exp (decimal seconds, not passed) and sig (its signature, compared
// in constant time) admit the bundle whose bytes have `content_digest` now. Missing values
// admit nothing.
bool bundle_link_admits(const std::string& secret_key, const std::string& bundle_name,
                        const std::string* expires, const std::string* signature,
                        const std::string& content_digest);

}  // namespace tarvo::web

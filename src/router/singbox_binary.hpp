#pragma once
// The sing-box executable and its statistics client as the update server publishes them: the
// digest of an installed file, the test a downloaded candidate passes where it lies, the
// verified download (written only once its digest matches), and the read-only comparison of
// the installed files with the update manifest. The manifest and every download go under the
// outside-download rule (base/httpclient): an address it refuses fails like a server that
// cannot be reached.
//
// The manifest: {"binary": {"url", "sha256"}, "stats_client": {"url", "sha256"}}; other keys
// are ignored, an entry that is missing or false-valued (null, false, "", {}...) counts as one
// without fields, and a digest is compared without regard to letter case and never trimmed.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::router {

// Time limits in seconds and attempts.
inline constexpr double SINGBOX_MANIFEST_TIMEOUT = 15;
inline constexpr double SINGBOX_DOWNLOAD_TIMEOUT = 90;
inline constexpr int SINGBOX_DOWNLOAD_ATTEMPTS = 4;
inline constexpr double SINGBOX_CANDIDATE_VERSION_TIMEOUT = 10;
inline constexpr double SINGBOX_CANDIDATE_CHECK_TIMEOUT = 15;
// Blocks in which an installed file is hashed.
inline constexpr std::size_t SINGBOX_DIGEST_BLOCK = 1048576;

// The waits between attempts of the downloads and of the update run. The default waits on the
// process clock (timeutil::pause); tests record the waits instead. An empty function restores
// the default.
using SingboxUpdatePause = std::function<void(double seconds)>;
void set_singbox_update_pause(SingboxUpdatePause pause);
void singbox_update_pause(double seconds);

// A manifest shaped otherwise than the update server publishes it: a top level that is not an
// object, or an entry that is neither false-valued nor an object.
class MalformedManifest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of the manifest. `url` and `sha256` are the values as text ("" when missing or
// false-valued).
struct ManifestEntry {
  std::string url;
  std::string sha256;
  bool usable() const { return !url.empty() && !sha256.empty(); }
};
// The entry `key` of a manifest object; throws MalformedManifest for one of another kind.
ManifestEntry singbox_manifest_entry(const pyjson::Json& manifest, const char* key);

// One GET of the manifest (router_sources singbox_binary_manifest_url()), straight to the
// server within 15 s, the body read as UTF-8 JSON. Throws std::runtime_error with the reason
// when it cannot be fetched or parsed.
pyjson::Json fetch_singbox_manifest();
// The host name of the manifest's address ("" when it has none).
std::string singbox_update_server_host();

// Whether the sing-box executable is installed: a file at SINGBOX_BINARY_PATH, the test the
// service list and the log-rotation step make. Without it the router has nothing to check,
// apply or reload. Never throws.
bool singbox_binary_installed();

// Lower-case hex SHA-256 of a file (a system path), read in 1 MiB blocks; nullopt when it
// cannot be opened or read. Never throws.
std::optional<std::string> singbox_binary_sha256(const std::string& path);

// Whether a downloaded executable (a system path) may replace the installed one: made mode
// 0755, then "<candidate> version" exits 0 within 10 s (its output naming "with_v2ray_api"
// when `expect_v2ray_api`), then "<candidate> check -c <the live configuration>" exits 0
// within 15 s. Every failure is a plain false; never throws, logs nothing.
bool singbox_binary_validate_candidate(const std::string& tmp_path, bool expect_v2ray_api);

// Up to `attempts` GETs of `url`, each within `timeout` seconds for the connection and for each
// wait for data; the body is kept only when it is not empty and its SHA-256 equals
// `sha256_expected` (letter case aside), and only then written to `dest_tmp` (a system path,
// created or truncated). After a failed attempt it waits min(30, 2^n) s, except after the last
// one; after a digest mismatch always. Logs each mismatch (error) and the final failure
// (warning). An empty `sha256_expected` gives false without a request. Never throws; a false
// result may leave a partly written `dest_tmp` for the caller to remove.
bool singbox_download_verified(const std::string& url, const std::string& sha256_expected,
                               const std::string& dest_tmp,
                               double timeout = SINGBOX_DOWNLOAD_TIMEOUT,
                               int attempts = SINGBOX_DOWNLOAD_ATTEMPTS);

// Whether the installed files match the manifest. Without a manifest: manifest_reachable false
// and the reason in `error`. With one: each file is in step when its entry has a digest and the
// file's digest equals it; nothing is downloaded or written.
struct SingboxSyncStatus {
  bool manifest_reachable = false;
  std::string error;
  bool binary_synced = false;
  bool stats_synced = false;
  bool fully_synced = false;
};
// Throws MalformedManifest for a manifest that parses but is shaped otherwise.
SingboxSyncStatus singbox_binary_sync_status();

}  // namespace tarvo::router

#pragma once
// The router's rule-set files (sing-box binary rule sets): Iran's address ranges and domains from
// the update server, one domain set per geosite category from the category mirror. A file is
// installed only when the sing-box executable can decompile it, by one rename of a work file
// beside it, so readers never see half a file; a failed, refused or invalid download keeps the
// file there was. Two downloads to the same file must not run at once (they share the work file).
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace tarvo::router {

inline constexpr int ROUTING_GEO_DOWNLOAD_TIMEOUT = 30;     // seconds: connect, and each read
inline constexpr double ROUTING_GEO_VALIDATE_TIMEOUT = 15;  // seconds for `rule-set decompile`
inline constexpr unsigned ROUTING_GEO_FILE_MODE = 0644;

// The weekly refresh in the job table: identifier, queue key, period and jitter in seconds.
inline constexpr const char* ROUTING_REFRESH_GEO_FILES_JOB_ID = "routing_refresh_geo_files";
inline constexpr const char* ROUTING_REFRESH_GEO_FILES_JOB_KEY = "_routing_refresh_geo_files_job";
inline constexpr double ROUTING_REFRESH_GEO_FILES_INTERVAL = 7 * 24 * 3600;
inline constexpr double ROUTING_REFRESH_GEO_FILES_JITTER = 600;

// The slugs of both category tables, in order, each once.
std::vector<std::string> routing_geosite_category_slugs();
// "<ROUTING_GEOSITE_CATEGORY_DIR>/geosite-<slug>.srs" (a system path).
std::string routing_geosite_category_path(std::string_view slug);

// Whether the sing-box executable decompiles the rule set at `path` (a system path) within the
// time limit. Never throws; its work file `<path>.checkjson` is removed again.
bool routing_validate_geo_file(const std::string& path);

struct GeoDownload {
  bool ok = false;       // a file is at the destination afterwards (the old or the new one)
  bool changed = false;  // bytes were installed that differ from the file before (or none was)
  bool operator==(const GeoDownload&) const = default;
};

// Fetches `url` (under the outside-download rule, no proxy) and installs it at `dest_path` (a
// system path, mode 0644) when the body is a valid rule set. Without `force` a present
// destination is kept as it is and nothing is fetched. Never throws: an unreachable or refused
// address, an error status and a disk failure log "Routing: failed to download geo file <url>:
// <error>", an invalid body "Routing: downloaded geo file failed validation, keeping existing:
// <url>", an empty body nothing.
GeoDownload routing_download_geo_file(const std::string& url, const std::string& dest_path,
                                      int timeout = ROUTING_GEO_DOWNLOAD_TIMEOUT,
                                      bool force = false);

// A round of downloads (the start-up pass, the weekly refresh) logs no line per file: its
// failures (an unreachable or refusing source, an error status, a disk failure, a body that is
// no rule set, no update server for the Iran files) make one warning "Routing: failed to
// download <n> geo file(s), first <url>: <error>. Set install.json update_server_url ... or
// place the files in /etc/tarvo-singbox and /etc/tarvo-singbox/geosite; ...", told once in the
// process until a round goes without a failure. Without the sing-box executable
// (singbox_binary_installed) a round fetches nothing and logs nothing.

// After start-up: fetches every rule-set file that is missing (the two Iran files, then the
// category files in table order). Without an update server the Iran files are not fetched:
// each one that was due counts as a failure of the round.
void routing_ensure_geo_files();

// The weekly job: fetches every rule-set file again and, when at least one changed, applies the
// router with a forced reload (a failed apply is logged). Returns whether one changed.
bool routing_refresh_geo_files_job(db::Database& db);

// Tests: the next failing round is told again, as after a start.
void reset_routing_geo_failure_notice();

}  // namespace tarvo::router

#include "router/geo_files.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/sources.hpp"

namespace tarvo::router {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& system_path) {
  std::error_code ec;
  return fs::exists(paths::real(system_path), ec);
}

void remove_quietly(const std::string& system_path) {
  std::error_code ec;
  fs::remove(paths::real(system_path), ec);
}

std::string fetch(httpclient::Client& client, const std::string& url, int timeout) {
  httpclient::Request request = httpclient::outside_download(url);
  request.connect_timeout = std::chrono::seconds(timeout);
  request.read_timeout = std::chrono::seconds(timeout);
  httpclient::Response response = client.send(request);
  if (!response.answered()) throw std::runtime_error(response.error_text);
  if (!response.success())
    throw std::runtime_error("HTTP error " + std::to_string(response.status));
  return std::move(response.body);
}

// Whether `body` differs from the file at `path`; a file that cannot be read counts as different.
bool differs(const std::string& path, const std::string& body) {
  try {
    std::optional<std::string> old = files::read(path);
    return !old || *old != body;
  } catch (const std::exception&) {
    return true;
  }
}

GeoDownload fetch_and_install(httpclient::Client& client, const std::string& url,
                              const std::string& dest_path, const std::string& tmp_path,
                              int timeout) {
  try {
    files::ensure_dir(paths::parent(dest_path));
    const std::string body = fetch(client, url, timeout);
    if (body.empty()) return {exists(dest_path), false};
    files::replace(tmp_path, body, ROUTING_GEO_FILE_MODE);
    if (!routing_validate_geo_file(tmp_path)) {
      log::warning("Routing: downloaded geo file failed validation, keeping existing: {}", url);
      return {exists(dest_path), false};
    }
    const bool changed = !exists(dest_path) || differs(dest_path, body);
    fs::rename(paths::real(tmp_path), paths::real(dest_path));
    fs::permissions(paths::real(dest_path), static_cast<fs::perms>(ROUTING_GEO_FILE_MODE));
    return {true, changed};
  } catch (const std::exception& e) {
    log::warning("Routing: failed to download geo file {}: {}", url, e.what());
    return {exists(dest_path), false};
  }
}

GeoDownload download(httpclient::Client& client, const std::string& url,
                     const std::string& dest_path, int timeout, bool force) {
  if (!force && exists(dest_path)) return {true, false};
  const std::string tmp_path = dest_path + ".tmp";
  GeoDownload result = fetch_and_install(client, url, dest_path, tmp_path, timeout);
  // Also a work file that an interrupted run left behind.
  remove_quietly(tmp_path);
  return result;
}

// The two Iran files from the update server; whether one changed. Without an update server there
// is nothing to fetch them from: one warning when a file was due.
bool download_iran_files(httpclient::Client& client, bool force) {
  const std::pair<std::string, const char*> iran[] = {
      {routing_geoip_ir_url(), ROUTING_GEOIP_IR_PATH},
      {routing_geosite_ir_url(), ROUTING_GEOSITE_IR_PATH},
  };
  bool changed = false;
  bool unsourced = false;
  for (const auto& [url, path] : iran) {
    if (url.empty()) {
      unsourced = unsourced || force || !exists(path);
      continue;
    }
    changed = download(client, url, path, ROUTING_GEO_DOWNLOAD_TIMEOUT, force).changed || changed;
  }
  if (unsourced) {
    log::warning(
        "Routing: failed to download geo files geoip-ir.srs and geosite-ir.srs: no update server "
        "is set (install.json update_server_url)");
  }
  return changed;
}

// Every rule-set file in order, one after another, over one client (the connections to the two
// servers are reused); whether one changed.
bool download_all(bool force) {
  httpclient::Client client;
  bool changed = download_iran_files(client, force);
  for (const std::string& slug : routing_geosite_category_slugs()) {
    changed = download(client, routing_geosite_category_url(slug),
                       routing_geosite_category_path(slug), ROUTING_GEO_DOWNLOAD_TIMEOUT, force)
                  .changed ||
              changed;
  }
  return changed;
}

}  // namespace

std::vector<std::string> routing_geosite_category_slugs() {
  std::vector<std::string> slugs;
  std::set<std::string_view> seen;
  auto take = [&](const auto& table) {
    for (const auto& [slug, label] : table) {
      if (seen.insert(slug).second) slugs.emplace_back(slug);
    }
  };
  take(ROUTING_GEOSITE_CATEGORIES);
  take(ROUTING_GEOSITE_GAME_CATEGORIES);
  return slugs;
}

std::string routing_geosite_category_path(std::string_view slug) {
  return std::string(ROUTING_GEOSITE_CATEGORY_DIR) + "/geosite-" + std::string(slug) + ".srs";
}

bool routing_validate_geo_file(const std::string& path) {
  const std::string check_out = path + ".checkjson";
  bool valid = false;
  try {
    proc::Options options;
    options.timeout = ROUTING_GEO_VALIDATE_TIMEOUT;
    valid = proc::run({paths::real(SINGBOX_BINARY_PATH), "rule-set", "decompile", paths::real(path),
                       "-o", paths::real(check_out)},
                      options)
                .ok();
  } catch (const std::exception&) {
    valid = false;
  }
  remove_quietly(check_out);
  return valid;
}

GeoDownload routing_download_geo_file(const std::string& url, const std::string& dest_path,
                                      int timeout, bool force) {
  httpclient::Client client;
  return download(client, url, dest_path, timeout, force);
}

void routing_ensure_geo_files() {
  download_all(/*force=*/false);
}

bool routing_refresh_geo_files_job(db::Database& db) {
  const bool changed_any = download_all(/*force=*/true);
  if (changed_any) {
    // The rule sets are read when sing-box loads its configuration: reload even when the
    // configuration text is the same.
    auto [ok, err] = routing_apply_and_reload(db, /*force_reload=*/true);
    if (!ok) log::error("Routing: geo-file refresh reload failed: {}", err.value_or("None"));
  }
  return changed_any;
}

}  // namespace tarvo::router

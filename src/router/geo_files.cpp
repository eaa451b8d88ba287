#include "router/geo_files.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/singbox_binary.hpp"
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

// Whether `body` differs from the file at `path`; a file that cannot be read counts as different
// (a FIFO or a link at the path too: the download is then put in its place).
bool differs(const std::string& path, const std::string& body) {
  try {
    std::optional<std::string> old = files::read_own(path);
    return !old || *old != body;
  } catch (const std::exception&) {
    return true;
  }
}

// The failures of a round of downloads: how many files failed, and the first failure.
struct RoundFailures {
  size_t files = 0;
  std::string first;
  void add(size_t count, const std::string& what) {
    if (files == 0) first = what;
    files += count;
  }
};

// One download's failure counted in its round, or logged at once when the download is not part
// of a round.
struct FailureSink {
  RoundFailures* round = nullptr;
  void failed(const std::string& url, const std::string& why) const {
    if (round) {
      round->add(1, url + ": " + why);
    } else {
      log::warning("Routing: failed to download geo file {}: {}", log::shown(url), why);
    }
  }
  void invalid(const std::string& url) const {
    if (round) {
      round->add(1, url + ": not a rule set the sing-box executable takes");
    } else {
      log::warning("Routing: downloaded geo file failed validation, keeping existing: {}",
                   log::shown(url));
    }
  }
};

GeoDownload fetch_and_install(httpclient::Client& client, const std::string& url,
                              const std::string& dest_path, const std::string& tmp_path,
                              int timeout, const FailureSink& sink) {
  try {
    files::ensure_dir(paths::parent(dest_path));
    const std::string body = fetch(client, url, timeout);
    if (body.empty()) return {exists(dest_path), false};
    files::replace(tmp_path, body, ROUTING_GEO_FILE_MODE);
    if (!routing_validate_geo_file(tmp_path)) {
      sink.invalid(url);
      return {exists(dest_path), false};
    }
    const bool changed = !exists(dest_path) || differs(dest_path, body);
    fs::rename(paths::real(tmp_path), paths::real(dest_path));
    fs::permissions(paths::real(dest_path), static_cast<fs::perms>(ROUTING_GEO_FILE_MODE));
    return {true, changed};
  } catch (const std::exception& e) {
    sink.failed(url, e.what());
    return {exists(dest_path), false};
  }
}

GeoDownload download(httpclient::Client& client, const std::string& url,
                     const std::string& dest_path, int timeout, bool force,
                     const FailureSink& sink) {
  if (!force && exists(dest_path)) return {true, false};
  const std::string tmp_path = dest_path + ".tmp";
  GeoDownload result = fetch_and_install(client, url, dest_path, tmp_path, timeout, sink);
  // Also a work file that an interrupted run left behind.
  remove_quietly(tmp_path);
  return result;
}

// Whether the last failing round was told and no round has gone without a failure since: a
// server that cannot reach the sources fails the same way at every start-up pass and refresh.
std::mutex notice_mutex;
bool failure_told = false;

// The round's failures in one line with what the operator can do, unless told already.
void tell_round(const RoundFailures& failures) {
  std::lock_guard lock(notice_mutex);
  if (failures.files == 0) {
    failure_told = false;
    return;
  }
  if (failure_told) return;
  failure_told = true;
  log::warning(
      "Routing: failed to download {} geo file{}, first {}. Set install.json update_server_url "
      "(geoip-ir.srs, geosite-ir.srs) and geosite_mirror_url_template (geosite-<slug>.srs) to "
      "servers this host can reach, or place the files in {} and {}; not told again until a "
      "download round goes without a failure",
      failures.files, failures.files == 1 ? "" : "s", failures.first,
      paths::parent(ROUTING_GEOIP_IR_PATH), ROUTING_GEOSITE_CATEGORY_DIR);
}

// The two Iran files from the update server; whether one changed. Without an update server there
// is nothing to fetch them from: the files that were due fail together.
bool download_iran_files(httpclient::Client& client, bool force, const FailureSink& sink) {
  const std::pair<std::string, const char*> iran[] = {
      {routing_geoip_ir_url(), ROUTING_GEOIP_IR_PATH},
      {routing_geosite_ir_url(), ROUTING_GEOSITE_IR_PATH},
  };
  bool changed = false;
  std::vector<std::string> unsourced;
  for (const auto& [url, path] : iran) {
    if (url.empty()) {
      if (force || !exists(path)) unsourced.push_back(fs::path(path).filename().string());
      continue;
    }
    changed =
        download(client, url, path, ROUTING_GEO_DOWNLOAD_TIMEOUT, force, sink).changed || changed;
  }
  if (!unsourced.empty()) {
    std::string names = unsourced[0];
    if (unsourced.size() > 1) names += " and " + unsourced[1];
    sink.round->add(unsourced.size(),
                    names + ": no update server is set (install.json update_server_url)");
  }
  return changed;
}

// Every rule-set file in order, one after another, over one client (the connections to the two
// servers are reused), the round's failures told once; whether one changed. Without the sing-box
// executable nothing is fetched: no file could be checked, and no router loads them.
bool download_all(bool force) {
  if (!singbox_binary_installed()) return false;
  httpclient::Client client;
  RoundFailures failures;
  const FailureSink sink{&failures};
  bool changed = download_iran_files(client, force, sink);
  for (const std::string& slug : routing_geosite_category_slugs()) {
    changed =
        download(client, routing_geosite_category_url(slug), routing_geosite_category_path(slug),
                 ROUTING_GEO_DOWNLOAD_TIMEOUT, force, sink)
            .changed ||
        changed;
  }
  tell_round(failures);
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
  return download(client, url, dest_path, timeout, force, FailureSink{});
}

void routing_ensure_geo_files() {
  download_all(/*force=*/false);
}

void reset_routing_geo_failure_notice() {
  std::lock_guard lock(notice_mutex);
  failure_told = false;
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

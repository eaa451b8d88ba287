#include "router/singbox_binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "router/constants.hpp"
#include "router/sources.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

std::mutex pause_mutex;
SingboxUpdatePause configured_pause;

// One GET straight to the server under the outside-download rule, `timeout` seconds for the
// connection and for each wait for data.
httpclient::Response get_direct(const std::string& url, double timeout) {
  httpclient::Request request = httpclient::outside_download(url);
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  httpclient::Client client;
  return client.send(request);
}

// Why a response is no body to use; "" when it is one (a 2xx answer).
std::string failure_of(const httpclient::Response& response) {
  if (!response.answered()) return response.error_text;
  if (!response.success()) return "HTTP " + std::to_string(response.status);
  return {};
}

// A field of an entry as text; "" when missing or false-valued.
std::string field_text(const Json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !pytext::truthy(*it)) return {};
  return pytext::str(*it);
}

// Writes bytes to a file (created or truncated); throws std::runtime_error naming the path.
void write_file(const std::string& path, const std::string& bytes) {
  const std::string real = paths::real(path);
  int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

double retry_wait(int failed_attempt) {
  return std::min(30.0, std::pow(2.0, failed_attempt));
}

}  // namespace

void set_singbox_update_pause(SingboxUpdatePause pause) {
  std::lock_guard lock(pause_mutex);
  configured_pause = std::move(pause);
}

void singbox_update_pause(double seconds) {
  SingboxUpdatePause pause;
  {
    std::lock_guard lock(pause_mutex);
    pause = configured_pause;
  }
  if (pause) {
    pause(seconds);
  } else {
    timeutil::pause(seconds);
  }
}

ManifestEntry singbox_manifest_entry(const Json& manifest, const char* key) {
  if (!manifest.is_object()) throw MalformedManifest("the update manifest is not a JSON object");
  auto it = manifest.find(key);
  if (it == manifest.end() || !pytext::truthy(*it)) return {};
  if (!it->is_object()) {
    throw MalformedManifest(std::string("the update manifest's ") + key + " is a " +
                            pytext::type_name(*it) + ", not an object");
  }
  return {field_text(*it, "url"), field_text(*it, "sha256")};
}

Json fetch_singbox_manifest() {
  const std::string url = singbox_binary_manifest_url();
  if (url.empty()) {
    throw std::runtime_error("no update server is set (install.json update_server_url)");
  }
  httpclient::Response response = get_direct(url, SINGBOX_MANIFEST_TIMEOUT);
  if (std::string failed = failure_of(response); !failed.empty()) {
    throw std::runtime_error(failed);
  }
  try {
    return pyjson::loads(response.body);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the update manifest is not JSON: ") + e.what());
  }
}

std::string singbox_update_server_host() {
  return httpclient::url_host(singbox_binary_manifest_url());
}

bool singbox_binary_installed() {
  std::error_code ec;
  return std::filesystem::exists(paths::real(SINGBOX_BINARY_PATH), ec);
}

std::optional<std::string> singbox_binary_sha256(const std::string& path) {
  try {
    const std::string real = paths::real(path);
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    crypto::Sha256Stream digest;
    std::vector<char> block(SINGBOX_DIGEST_BLOCK);
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return digest.hex_digest();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool singbox_binary_validate_candidate(const std::string& tmp_path, bool expect_v2ray_api) {
  try {
    const std::string candidate = paths::real(tmp_path);
    if (::chmod(candidate.c_str(), 0755) != 0) return false;
    proc::Result version =
        proc::run({candidate, "version"}, {.timeout = SINGBOX_CANDIDATE_VERSION_TIMEOUT});
    if (!version.ok()) return false;
    if (expect_v2ray_api &&
        version.out.find(singbox::SINGBOX_V2RAY_API_BUILD_TAG) == std::string::npos) {
      return false;
    }
    proc::Result check =
        proc::run({candidate, "check", "-c", paths::real(singbox::SINGBOX_CONFIG_PATH)},
                  {.timeout = SINGBOX_CANDIDATE_CHECK_TIMEOUT});
    return check.ok();
  } catch (const std::exception&) {
    return false;
  }
}

bool singbox_download_verified(const std::string& url, const std::string& sha256_expected,
                               const std::string& dest_tmp, double timeout, int attempts) {
  if (sha256_expected.empty()) return false;
  const std::string expected = pytext::lower(sha256_expected);
  std::string last_error = "None";
  for (int n = 1; n <= attempts; ++n) {
    httpclient::Response response = get_direct(url, timeout);
    last_error = failure_of(response);
    if (last_error.empty() && response.body.empty()) last_error = "empty response";
    if (last_error.empty()) {
      // The whole body is hashed before a byte of it is written.
      if (crypto::sha256_hex(response.body) != expected) {
        log::error("sing-box binary update: checksum mismatch for {} (attempt {}/{})",
                   log::shown(url), n, attempts);
        last_error = "checksum mismatch";
        singbox_update_pause(retry_wait(n));
        continue;
      }
      try {
        write_file(dest_tmp, response.body);
        return true;
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (n < attempts) singbox_update_pause(retry_wait(n));
  }
  log::warning("sing-box binary update: download failed {} after {} attempts: {}", log::shown(url),
               attempts, last_error);
  return false;
}

SingboxSyncStatus singbox_binary_sync_status() {
  SingboxSyncStatus status;
  Json manifest;
  try {
    manifest = fetch_singbox_manifest();
  } catch (const std::exception& e) {
    status.error = e.what();
    return status;
  }
  const ManifestEntry binary = singbox_manifest_entry(manifest, "binary");
  const ManifestEntry stats = singbox_manifest_entry(manifest, "stats_client");
  const auto in_step = [](const ManifestEntry& entry, const char* path) {
    if (entry.sha256.empty()) return false;
    std::optional<std::string> digest = singbox_binary_sha256(path);
    return digest && *digest == pytext::lower(entry.sha256);
  };
  status.manifest_reachable = true;
  status.binary_synced = in_step(binary, SINGBOX_BINARY_PATH);
  status.stats_synced = in_step(stats, singbox::SINGBOX_STATS_CLIENT_PATH);
  status.fully_synced = status.binary_synced && status.stats_synced;
  return status;
}

}  // namespace tarvo::router

#include "maintenance/cluster_migration/installer_source.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/pytext.hpp"

namespace tarvo::cluster_migration {
namespace {

std::mutex sources_mutex;
InstallerSources& sources() {
  static InstallerSources value;
  return value;
}
std::function<void(double)>& pause_hook() {
  static std::function<void(double)> hook;
  return hook;
}

void pause(double seconds) {
  std::function<void(double)> hook;
  {
    std::lock_guard lock(sources_mutex);
    hook = pause_hook();
  }
  if (hook) {
    hook(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  }
}

// One attempt: "" when the body is the pinned installer, else the reason.
std::string attempt(const std::string& url, const std::string& sha256, std::string& body) {
  httpclient::Request request = httpclient::outside_download(url);
  const auto limit =
      std::chrono::milliseconds(static_cast<int64_t>(INSTALLER_DOWNLOAD_TIMEOUT * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.deadline = limit;
  request.max_body_bytes = 16 << 20;
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!response.answered()) return response.error_text;
  if (response.status < 200 || response.status >= 300) {
    return "HTTP error " + std::to_string(response.status) + " for " + installer_file_name(url);
  }
  if (crypto::sha256_hex(response.body) != sha256) {
    return "the SHA-256 digest of " + installer_file_name(url) + " does not match the pinned one";
  }
  body = std::move(response.body);
  return "";
}

}  // namespace

void set_installer_sources(InstallerSources value) {
  std::lock_guard lock(sources_mutex);
  sources() = std::move(value);
}

InstallerSources installer_sources() {
  std::lock_guard lock(sources_mutex);
  return sources();
}

std::string installer_scripts_base_url() {
  std::string base = installer_sources().base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string installer_url(const std::string& file_name) {
  std::string base = installer_scripts_base_url();
  return base.empty() ? "" : base + "/" + file_name;
}

std::string installer_sha256(const std::string& file_name) {
  InstallerSources current = installer_sources();
  auto it = current.sha256.find(file_name);
  return it == current.sha256.end() ? "" : pytext::lower(pytext::strip(it->second));
}

std::string installer_file_name(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  return path.substr(path.find_last_of('/') + 1);
}

void download_installer(const std::string& url, const std::string& sha256,
                        const std::string& script_path) {
  if (url.empty())
    throw std::runtime_error("no installer address is set (installer_scripts_base_url)");
  if (sha256.empty()) {
    throw std::runtime_error("no pinned SHA-256 digest for " + installer_file_name(url));
  }
  std::string reason;
  for (int n = 1; n <= INSTALLER_DOWNLOAD_ATTEMPTS; ++n) {
    std::string body;
    reason = attempt(url, pytext::lower(sha256), body);
    if (reason.empty()) {
      files::replace(script_path, body, 0755);
      return;
    }
    if (n < INSTALLER_DOWNLOAD_ATTEMPTS) pause(INSTALLER_RETRY_PAUSE);
  }
  throw std::runtime_error("download of " + installer_file_name(url) + " failed: " + reason);
}

void set_installer_pause_for_tests(std::function<void(double)> hook) {
  std::lock_guard lock(sources_mutex);
  pause_hook() = std::move(hook);
}

}  // namespace tarvo::cluster_migration

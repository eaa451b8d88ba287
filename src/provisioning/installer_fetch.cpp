#include "provisioning/installer_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"

namespace tarvo::provision {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_script(const std::string& body) {
  return body.starts_with("#!");
}

// One attempt: the body when the answer is the pinned installer.
std::optional<std::string> attempt(httpclient::Client& client, const std::string& url,
                                   const std::string& digest) {
  httpclient::Request request = httpclient::outside_download(url);
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(INSTALLER_ATTEMPT_TIMEOUT * 1000));
  request.deadline = limit;
  request.read_timeout = limit;
  request.connect_timeout = limit;
  httpclient::Response response = client.send(request);
  if (!response.answered() || response.status != 200 || !is_script(response.body)) {
    return std::nullopt;
  }
  // Code that runs as root on the node: only the pinned one.
  if (digest.empty() || crypto::sha256_hex(response.body) != lower(digest)) return std::nullopt;
  return response.body;
}

}  // namespace

std::string openvpn_installer_url(const std::string& update_server_url) {
  std::string base = update_server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/openvpn.sh";
}

std::string fetch_openvpn_installer(const std::string& node_name, const InstallerSource& source,
                                    const Sleeper& sleep) {
  const std::string url = openvpn_installer_url(source.update_server_url);
  if (!source.update_server_url.empty()) {
    httpclient::Client client;
    for (int i = 0; i < INSTALLER_ATTEMPTS; ++i) {
      if (auto body = attempt(client, url, source.sha256)) return *body;
      sleep(INSTALLER_RETRY_PAUSE);
    }
  }
  std::optional<std::string> local;
  try {
    local = files::read(LOCAL_OPENVPN_INSTALLER);
  } catch (const std::exception&) {
    // unreadable: no installer either
  }
  const bool tried = !source.update_server_url.empty();
  if (!local || !is_script(*local)) {
    if (!tried) {
      throw std::runtime_error(
          "no OpenVPN installer address is set (update_server_url) and there is no local " +
          std::string(LOCAL_OPENVPN_INSTALLER));
    }
    throw std::runtime_error("could not download the OpenVPN installer script");
  }
  if (tried) {
    log::warning(
        "[Provision] {}: could not download the OpenVPN installer from {}; using the local {}",
        log::shown(node_name), log::shown(url), LOCAL_OPENVPN_INSTALLER);
  } else {
    log::warning(
        "[Provision] {}: no OpenVPN installer address is set (update_server_url); using the "
        "local {}",
        log::shown(node_name), LOCAL_OPENVPN_INSTALLER);
  }
  return *local;
}

}  // namespace tarvo::provision

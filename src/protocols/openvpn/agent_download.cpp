#include "protocols/openvpn/agent_download.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "base/checked_download.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"

namespace tarvo::openvpn {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{30};
constexpr unsigned kAgentMode = 0755;

std::mutex source_mutex;
AgentDownloadSource configured_source;

std::string missing_part(const AgentDownloadSource& source) {
  const char* url = "no download address of the agent is set (install.json status_script_url)";
  const char* digest = "no SHA-256 digest of the agent is set (install.json status_script_sha256)";
  if (source.url.empty() && source.sha256.empty()) return std::string(url) + "; " + digest;
  if (source.url.empty()) return url;
  if (source.sha256.empty()) return digest;
  return {};
}

}  // namespace

std::string agent_download_refusal(const AgentDownloadSource& source) {
  if (std::string missing = missing_part(source); !missing.empty()) return missing;
  return httpclient::outside_download_refusal(source.url);
}

void set_agent_download_source(AgentDownloadSource source) {
  std::lock_guard lock(source_mutex);
  configured_source = std::move(source);
}

AgentDownloadSource agent_download_source() {
  std::lock_guard lock(source_mutex);
  return configured_source;
}

void download_node_agent(const std::string& destination) {
  const AgentDownloadSource source = agent_download_source();
  if (std::string missing = missing_part(source); !missing.empty()) {
    throw std::runtime_error(missing);
  }
  const std::string body = httpclient::download_checked(source.url, source.sha256, kDownloadTimeout,
                                                        "agent", "status_script_sha256");
  files::replace(destination, body, kAgentMode);
}

}  // namespace tarvo::openvpn

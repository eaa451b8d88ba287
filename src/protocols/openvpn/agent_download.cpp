#include "protocols/openvpn/agent_download.hpp"

#include <mutex>
#include <stdexcept>

namespace tarvo::openvpn {
namespace {

std::mutex source_mutex;
AgentDownloadSource configured_source;

}  // namespace

void set_agent_download_source(AgentDownloadSource source) {
  std::lock_guard lock(source_mutex);
  configured_source = std::move(source);
}

AgentDownloadSource agent_download_source() {
  std::lock_guard lock(source_mutex);
  return configured_source;
}

void download_node_agent(const std::string& /*destination*/) {
  throw std::runtime_error("no download address of the agent is set");
}

}  // namespace tarvo::openvpn

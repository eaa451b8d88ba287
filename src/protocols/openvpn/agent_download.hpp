#pragma once
// The published copy of the node agent, fetched only when no local copy exists: the address and
// the SHA-256 digest it must have come from install.json (both empty until the operator sets
// them), and a fetch that checks the digest before anything is kept.
#include <string>

namespace tarvo::openvpn {

struct AgentDownloadSource {
  std::string url;     // install.json "status_script_url"
  std::string sha256;  // install.json "status_script_sha256", hexadecimal
};

// Set once at start-up.
void set_agent_download_source(AgentDownloadSource source);
AgentDownloadSource agent_download_source();

// Why no download can be made from `source`: no address, no digest, or an address outside the
// outside-download rule; "" when one can.
std::string agent_download_refusal(const AgentDownloadSource& source);

// Fetches the agent into `destination` (a system path, mode 0755) under the outside-download rule
// of the httpclient, within 30 s. Throws std::runtime_error with the failure's text when no
// address or digest is set, the fetch fails, the answer is not a 2xx one, or the body's digest
// differs (compared without regard to case); nothing is written to `destination` then.
void download_node_agent(const std::string& destination);

}  // namespace tarvo::openvpn

#pragma once
// The nodes whose revocation list is behind the main server's: a node that was not online when a
// certificate was revoked here, or that did not take the push, is marked, and the mark goes once
// the node has taken a push. Kept in CRL_BACKLOG_PATH (a JSON list of node ids, 0600), so that
// the marks outlive a restart of the panel. One lock guards every read and write of the file.
//
// A file that exists but cannot be read or parsed is never saved over: every node counts as
// behind (a push is harmless) and marking changes nothing until the file is mended or removed.
#include <cstdint>
#include <vector>

namespace tarvo::users {

inline constexpr const char* CRL_BACKLOG_PATH = "/root/instance/crl_behind_nodes.json";

// Marks the nodes behind, or clears their marks; a change that leaves the file as it is
// writes nothing.
void set_crl_behind(const std::vector<int64_t>& node_ids, bool behind);
bool crl_behind(int64_t node_id);

}  // namespace tarvo::users

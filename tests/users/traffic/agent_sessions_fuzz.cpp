// A node agent's reply body, read into session records as the tick reads it: whatever the body,
// the records, their state keys and the outcome are those of the reading through the body's JSON
// tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "users/traffic/agent_sessions.hpp"
#include "users/traffic/session_keys.hpp"

using namespace tarvo::traffic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<SessionPtr> read, tree;
  const bool read_ok = read_agent_sessions(std::string(body), "node_3", read);
  const bool tree_ok = read_agent_sessions_as_tree(body, "node_3", tree);
  if (read_ok != tree_ok || read.size() != tree.size()) std::abort();
  for (std::size_t i = 0; i < read.size(); ++i) {
    const SessionRecord& a = *read[i];
    const SessionRecord& b = *tree[i];
    // Compared as text, where NaN equals itself.
    if (tarvo::pyjson::dumps(a.to_json()) != tarvo::pyjson::dumps(b.to_json()) ||
        tarvo::pyjson::dumps(a.raw.tree()) != tarvo::pyjson::dumps(b.raw.tree()) ||
        a.active != b.active || a.usage_only_flag != b.usage_only_flag ||
        a.usage_exempt_flag != b.usage_exempt_flag ||
        a.connected_at.has_value() != b.connected_at.has_value() ||
        (a.connected_at &&
         !(*a.connected_at == *b.connected_at ||
           (*a.connected_at != *a.connected_at && *b.connected_at != *b.connected_at))) ||
        a.instance != b.instance || a.mgmt_port != b.mgmt_port ||
        a.download_bytes != b.download_bytes || a.upload_bytes != b.upload_bytes ||
        stable_session_key(a) != stable_session_key(b))
      std::abort();
  }
  return 0;
}

/*
 * Turns the main server's recorded session ends into session records for the tick, and afterwards
 * sorts counted records by server id to release them where they are kept. The end id stored on a
 * record by the first step is the key the second releases it by. Releasing must wait until the
 * tick's counts are committed, or a failed tick would lose that traffic.
 */
#include "users/traffic/ended_sessions.hpp"

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/session_end_hook.hpp"
#include "core/session_ends.hpp"
#include "nodes/agent_channel.hpp"

namespace tarvo::traffic {

std::vector<SessionPtr> main_ended_sessions() {
  // The hooks are mended here too: a daemon installed since the start gets its hook.
  core::put_session_end_hooks_now_and_then();
  std::vector<SessionPtr> out;
  for (const core::SessionEnd& end : core::read_session_ends()) {
    Json object = core::session_end_object(end);
    object["server_id"] = "main";
    object["source"] = "local";
    std::optional<SessionRecord> record = normalize_session(std::move(object));
    // The null test must come first, since the ignore test dereferences the record. A refused end
    // is skipped and the rest still go through.
    if (!record || should_ignore_session(*record)) {
      core::refuse_session_end(end.id, "not a session that can be counted");
      continue;
    }
    record->ended = true;
    record->end_id = end.id;
    // An end time of zero or less counts as not set, and the session's own end is used instead.
    record->ended_at = end.ended_at > 0 ? end.ended_at : end.end;
    out.push_back(std::make_shared<SessionRecord>(std::move(*record)));
  }
  return out;
}

void let_go_of_counted_ends(const std::vector<SessionPtr>& records, const NodesMap& nodes,
                            httpclient::Client& client) {
  try {
    std::vector<std::string> main_ids;
    std::map<int64_t, Json> node_ids;
    for (const SessionPtr& record : records) {
      if (!record || !record->ended) continue;
      if (record->server_id == "main") {
        main_ids.push_back(record->end_id);
        continue;
      }
      if (!record->server_id.starts_with("node_")) continue;
      // The prefix "node_" is five characters, so "node_12" gives id 12; a remainder that gives no
      // number is skipped.
      std::optional<int64_t> id = pytext::to_int(record->server_id.substr(5));
      if (!id) continue;
      Json& ids = node_ids[*id];
      if (ids.is_null()) ids = Json::array();
      ids.push_back(record->end_id);
    }
    // If this throws, the catch below ends the release before a node is told.
    core::remove_session_ends(main_ids);
    std::vector<std::function<bool()>> sends;
    for (auto& [node_id, ids] : node_ids) {
      auto node = nodes.find(node_id);
      if (node == nodes.end()) continue;
      Json commands = Json::array({{{"command", FORGET_SESSION_ENDS_COMMAND}, {"ids", ids}}});
      // Each task owns its address, commands and id, because those loop locals are gone when it
      // runs; the client is only referenced.
      sends.emplace_back(
          [&client, address = node->second.ip, commands = std::move(commands), node_id = node_id] {
            const bool told =
                nodes::send_command_to_node_agent(client, Json{{"ip", address}}, commands);
            if (!told)
              log::warning("Node {} could not be told which session ends were counted", node_id);
            return told;
          });
    }
    if (!sends.empty()) exec::run_bounded_values(NODE_FETCH_SLOTS, std::move(sends));
  } catch (const std::exception& e) {
    log::warning("The counted session ends could not be let go of: {}", e.what());
  }
}

}  // namespace tarvo::traffic

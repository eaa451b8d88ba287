#pragma once
// The session records of a node agent's reply body (a JSON object whose `sessions` member lists
// the node's live sessions), read straight from the text into records: each session's object is
// walked once, the values the record reads are taken as they stand in the text, and the
// object's own text is what the record keeps of it. Bodies that this reader leaves (faulty ones,
// the rare corners such as a repeated `sessions` member or numbers beyond the double range) are
// read as a JSON tree, with the same outcome.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// Appends to `fetched` the records of the body's `sessions` objects: every session gets
// `server_id` (the node's own) and source "node", ip "Remote" and v_ip "N/A" where it has
// none; dropped ones and elements that are no objects are left out. False when the body is no
// JSON object or its `sessions` member cannot be gone through (then nothing is appended); a
// text or an object is gone through as Python iterates it (characters, keys), which yields no
// record.
// The records hold the body, which is taken over.
bool read_agent_sessions(std::string body, const std::string& server_id,
                         std::vector<SessionPtr>& fetched);
// The same through the body's JSON tree alone: what read_agent_sessions gives for every body.
bool read_agent_sessions_as_tree(std::string_view body, const std::string& server_id,
                                 std::vector<SessionPtr>& fetched);

// An empty text with the room of a body read before, for the next reply to be read into: the
// room of the bodies read_agent_sessions took is kept when their records go.
std::string take_reply_buffer();
// The readers' parsers and bodies' room are kept from one tick to the next, as many of each as
// the last tick took: the end of a tick, by the one place that runs them, lets the rest go.
void agent_readers_tick_ended();
// The parsers and bodies' room kept now.
size_t agent_readers_kept();

}  // namespace tarvo::traffic

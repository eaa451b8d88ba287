#pragma once
// One request to the root path of a node agent ("http://<address>:7506") outside the shared
// node-agent client: a fresh connection, one attempt, and one time limit for all of it
// (connection, request and reply). The transport's failure cool-down holds for it as for every
// agent call.
#include <chrono>
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"

namespace tarvo::nodes {

// A GET without body when `body` is nothing, else a POST of its JSON text. Failures come back in
// the Response as the client gives them.
httpclient::Response agent_root_request(const std::string& address,
                                        const std::optional<pyjson::Json>& body,
                                        std::chrono::milliseconds limit);

}  // namespace tarvo::nodes

#pragma once
// What the traffic reset tests look at afterwards: the users a fake node agent was told to kill,
// and the five counters of a reset user.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "core/model_users.hpp"
#include "support/http_server.hpp"

namespace tarvo::app::testing {

// The users the agent was told to kill, each once, in the order of their first kill (the enable
// of a user may send one more).
inline std::vector<std::string> killed_on_node(const tarvo::testing::HttpServer& agent) {
  std::vector<std::string> out;
  for (const tarvo::testing::HttpRequest& request : agent.requests()) {
    const pyjson::Json batch = pyjson::loads(request.body);
    for (const pyjson::Json& command : batch.at("commands")) {
      if (command.at("command") != "kill") continue;
      std::string name = command.at("username");
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

inline void expect_zeroed(const core::User& user) {
  EXPECT_EQ(user.download_bytes, 0);
  EXPECT_EQ(user.upload_bytes, 0);
  EXPECT_EQ(user.total_used_bytes, 0);
  EXPECT_EQ(user.last_session_download, 0);
  EXPECT_EQ(user.last_session_upload, 0);
}

}  // namespace tarvo::app::testing

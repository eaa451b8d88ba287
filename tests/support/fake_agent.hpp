#pragma once
// A node agent on port 7506 of a loopback address for the node route tests; every POST body is
// kept, and each request is checked to be a plain JSON POST to the root path without a key.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace tarvo::app::testing {

struct FakeAgent {
  explicit FakeAgent(
      const std::string& address,
      std::function<tarvo::testing::HttpReply(const tarvo::testing::HttpRequest&)> handler = {})
      : server(
            [handler](const tarvo::testing::HttpRequest& r) {
              return handler ? handler(r) : tarvo::testing::HttpReply{};
            },
            address, 7506) {}
  // The bodies of the requests from the `from`th on.
  nlohmann::json commands(std::size_t from = 0) const {
    nlohmann::json out = nlohmann::json::array();
    const std::vector<tarvo::testing::HttpRequest> received = server.requests();
    for (std::size_t i = from; i < received.size(); ++i) {
      const tarvo::testing::HttpRequest& r = received[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("X-API-KEY"), "");
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  tarvo::testing::HttpServer server;
};

}  // namespace tarvo::app::testing

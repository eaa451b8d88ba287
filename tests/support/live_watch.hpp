#pragma once
// A panel page's live client on the npm socket.io-client (live_client/watch.js): it joins the
// admin rooms its session cookie allows and collects the events of one name until the test
// emits "done". For the test targets that define TARVO_NODE, TARVO_SOCKETIO_NODE_PATH and
// TARVO_LIVE_CLIENT_SCRIPT.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "http/socketio.hpp"
#include "support/eventually.hpp"

namespace tarvo::app::testing {

// The page on the panel at `url` with this cookie header ("" for none), watching `event`, given
// `timeout` seconds; its output once the test has emitted "done".
inline std::future<proc::Result> watch_live(const std::string& url, const std::string& cookie,
                                            const std::string& event, double timeout) {
  return std::async(std::launch::async, [url, cookie, event, timeout] {
    return proc::run({TARVO_NODE, TARVO_LIVE_CLIENT_SCRIPT, url, event},
                     {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"SCENARIO_COOKIE", cookie}},
                      .timeout = timeout});
  });
}

// Whether, within 30 s, one page has joined the main admin's room and one each the rooms of the
// sub-admins `own` and `other`.
inline bool admin_rooms_joined(http::socketio::Server& channel, int64_t own, int64_t other) {
  return tarvo::testing::eventually(
      [&] {
        return channel.room_size("admin_global_notifications") == 1 &&
               channel.room_size("room_subadmin_" + std::to_string(own)) == 1 &&
               channel.room_size("room_subadmin_" + std::to_string(other)) == 1;
      },
      std::chrono::seconds(30));
}

// The events the page received, in their order.
inline pyjson::Json live_updates(std::future<proc::Result>& page) {
  proc::Result result = page.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  pyjson::Json out = pyjson::loads(result.out);
  EXPECT_FALSE(out.contains("error")) << result.out;
  return out["updates"];
}

}  // namespace tarvo::app::testing

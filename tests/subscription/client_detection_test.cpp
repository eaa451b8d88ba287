// Client apps told from browsers by their User-Agent: the 22 markers anywhere in the lowered
// header, and v2rayNG alone.
#include "subscription/client_detection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::subscription {
namespace {

TEST(ClientDetection, MarkersAnywhereInAnyCase) {
  struct Case {
    std::string user_agent;
    bool client;
    bool v2rayng;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"v2rayNG/1.8.5", true, true},
      {"v2rayN/6.42", true, false},
      {"SHADOWROCKET/2070", true, false},
      {"ClashMeta/1.18", true, false},
      {"Hiddify/2.0", true, false},
      {"SFA/1.9", true, false},
      {"Mozilla/5.0 (X11) sing-box/1.8 Safari/537.36", true, false},
      {"Balloon/1.0", true, false},  // "loon" inside a word
      {"xxsfaxx", true, false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0 Safari/537.36",
       false, false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants_singbox_subscription(c.user_agent), c.client) << c.user_agent;
    EXPECT_EQ(is_v2rayng(c.user_agent), c.v2rayng) << c.user_agent;
  }
  for (std::string_view marker : SUBSCRIPTION_CLIENT_UA_MARKERS) {
    EXPECT_TRUE(wants_singbox_subscription("App " + std::string(marker) + "/1")) << marker;
  }
}

}  // namespace
}  // namespace tarvo::subscription

#include "protocols/openvpn/disconnect_hook.hpp"

#include <gtest/gtest.h>

namespace tarvo::openvpn {
namespace disconnect_hook_test {
namespace {

TEST(OpenvpnDisconnectHook, EveryServerGetsTheHookAndKeepsAnOperatorsOwn) {
  const std::string hook = "client-disconnect /etc/openvpn/tarvo-session-end\n";
  struct Case {
    const char* conf;
    std::string want;
  };
  const Case cases[] = {
      {"port 1194\n", "port 1194\nscript-security 2\n" + hook},
      {"port 1194", "port 1194\nscript-security 2\n" + hook},
      {"script-security 1\r\nport 1194\r\n",
       "script-security 2\r\nport 1194\r\nclient-disconnect /etc/openvpn/tarvo-session-end\r\n"},
      {"script-security 3\n", "script-security 3\n" + hook},
      {"# script-security 1\n", "# script-security 1\nscript-security 2\n" + hook},
      {"script-security 2\nclient-disconnect /usr/local/bin/mine\n",
       "script-security 2\nclient-disconnect /usr/local/bin/mine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(with_session_end_hook(c.conf), c.want);
    EXPECT_EQ(with_session_end_hook(with_session_end_hook(c.conf)), c.want);
  }
}

}  // namespace
}  // namespace disconnect_hook_test
}  // namespace tarvo::openvpn

#include "protocols/l2tp_cisco/ocserv_hook.hpp"

#include <gtest/gtest.h>

namespace tarvo::l2tp_cisco {
namespace ocserv_hook_test {
namespace {

TEST(OcservDisconnectHook, TheConfigurationNamesTheHookOnceAndKeepsAnOperatorsOwn) {
  const std::string line = "disconnect-script = /etc/ocserv/tarvo-session-end\n";
  EXPECT_EQ(with_ocserv_session_end_hook("use-occtl = true\n"), "use-occtl = true\n" + line);
  EXPECT_EQ(with_ocserv_session_end_hook("use-occtl = true"), "use-occtl = true\n" + line);
  EXPECT_EQ(with_ocserv_session_end_hook(line), line);
  EXPECT_EQ(with_ocserv_session_end_hook("  disconnect-script=/usr/bin/mine\n"),
            "  disconnect-script=/usr/bin/mine\n");
  // A comment names nothing.
  EXPECT_EQ(with_ocserv_session_end_hook("#disconnect-script = /usr/bin/myscript\n"),
            "#disconnect-script = /usr/bin/myscript\n" + line);
}

}  // namespace
}  // namespace ocserv_hook_test
}  // namespace tarvo::l2tp_cisco

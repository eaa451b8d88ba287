// The suggested file names of WireGuard configurations in the connection information reply:
// the builder's table over the entry's type, name, endpoint id and suffix, and the part cleaner.
#include <gtest/gtest.h>

#include "web/api_wg_file_names.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

TEST(ApiWgFileNames, FromServerEntries) {
  struct Case {
    Json server;
    const char* suffix;
    const char* name;
  };
  const Case cases[] = {
      {{{"server_type", "main"}, {"name", "Main Server"}, {"endpoint_id", "main"}},
       "",
       "client7-Main Server.conf"},
      {{{"server_type", "main"}, {"name", "Main Server"}, {"endpoint_id", "main"}},
       "2",
       "client7-Main Server-2.conf"},
      {{{"server_type", "node"}, {"name", ""}, {"endpoint_id", "3"}}, "", "client7-node.conf"},
      {{{"server_type", "main_tunnel"},
        {"name", "Main Server - Fast Route"},
        {"endpoint_id", "12"}},
       "",
       "client7-Main Server-Fast Route.conf"},
      {{{"server_type", "main_tunnel"}, {"name", "Main Server - Fast - Route"}},
       "",
       "client7-Main Server-Fast - Route.conf"},
      {{{"server_type", "main_tunnel"}, {"name", "Backup"}}, "", "client7-Backup-tunnel.conf"},
      {{{"server_type", "node_tunnel"}, {"name", "Backup"}, {"endpoint_id", 14}},
       "",
       "client7-Backup-14.conf"},
      {{{"server_type", "node_tunnel"}, {"name", " - Fast"}, {"endpoint_id", "14"}},
       "",
       "client7-srv-Fast.conf"},
      {{{"server_type", "relay"}, {"name", "Edge"}, {"endpoint_id", "5"}}, "", "client7-Edge.conf"},
      {{{"server_type", "relay"}, {"name", "Edge"}}, "a/b", "client7-Edge-a/b.conf"},
      {{{"name", ""}}, "", "client7-wg.conf"},
      {{{"server_type", "node"}, {"name", "Fast;Route\""}}, "", "client7-FastRoute.conf"},
      {{{"server_type", "node"}, {"name", "Main\tServer"}}, "", "client7-MainServer.conf"},
      {{{"server_type", "node"}, {"name", "\x01 \x7f"}}, "", "client7-node.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.dump());
    EXPECT_EQ(api_wg_filename_from_server("client7", c.server, c.suffix), c.name);
  }
  EXPECT_EQ(api_wg_filename_from_server(
                "\x02  ", {{"server_type", "node"}, {"name", "  Frankfurt:2 / EU\t"}}),
            "user-Frankfurt-2 - EU.conf");
}

TEST(ApiWgFileNames, PartCleaning) {
  const std::string sixty(60, 'a');
  struct Case {
    Json value;
    std::string fallback;
    std::string part;
  };
  const Case cases[] = {
      {nullptr, "user", "user"},
      {nullptr,
       " a\x01"
       "b ",
       "ab"},
      {"\x01\x02", "  fallback  ", "  fallback  "},
      {12, "", "12"},
      {sixty, "", sixty},
      {sixty + "b", "", sixty},
      {std::string(59, 'a') + " b", "", std::string(59, 'a')},
      // No-break, ideographic and line-separator spaces collapse; the zero-width non-joiner stays.
      {"\u00a0A\u3000\u3000B\u2028", "", "A B"},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", "",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
      {"a\\b:c/d", "", "a-b-c-d"},
      {"\U0001F680 x", "", "\U0001F680 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(api_wg_safe_part(c.value, c.fallback), c.part);
  }
}

}  // namespace
}  // namespace tarvo::web

// The suggested names of wg1 client files: the file list's and the connection information's
// builders over their worked examples and edge cases, and the name a download is sent under in
// both modes.
#include "protocols/wireguard/wg1/file_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tarvo::wireguard {
namespace {

using pyjson::Json;
using Text = std::optional<std::string>;

const Text NONE = std::nullopt;

TEST(Wg1FileNames, FileListNames) {
  struct Case {
    Text user, type, name, id;
    std::string expected;
  };
  const std::string sixty(60, 'a');
  const Case cases[] = {
      {"client7", "main", "Main Server", "main", "client7-Main Server.conf"},
      {"client7", "node", "Frankfurt 2", "3", "client7-Frankfurt 2.conf"},
      {"client7", "main_tunnel", "Main Server - Fast Route", "12",
       "client7-Main Server-Fast Route.conf"},
      {"client7", "node_tunnel", "Frankfurt 2 - Fast Route", "14",
       "client7-Frankfurt 2-Fast Route.conf"},
      {"client7", "main_tunnel", "Backup", "12", "client7-Backup-12.conf"},
      {"client7", "node_tunnel", "", "14", "client7-node_tunnel-14.conf"},
      {"client7", "relay", "Edge", "5", "client7-Edge-5.conf"},
      {"client7", NONE, "Edge", NONE, "client7-Edge-id.conf"},
      // Only the first " - " splits; a hyphen without its spaces does not.
      {"client7", "main_tunnel", "Main Server - Fast - Route", "12",
       "client7-Main Server-Fast - Route.conf"},
      {"client7", "main_tunnel", "Main Server -Fast", "12", "client7-Main Server -Fast-12.conf"},
      {"client7", "node_tunnel", "Frankfurt 2 - ", "14", "client7-Frankfurt 2-14.conf"},
      // Separators and white space around and inside; controls go without leaving a space.
      {NONE, "node", "  Frankfurt:2 / EU\t", "3", "user-Frankfurt-2 - EU.conf"},
      {" \x01 ", "node", "\x02 \x7f", "3", "user-node.conf"},
      {"client7", "node", "Main\tServer", "3", "client7-MainServer.conf"},
      {"client7", "node",
       "a\xc2\xa0\xe3\x80\x80"
       "b\xe2\x80\xa8",
       "3", "client7-a b.conf"},
      // The zero-width non-joiner and space are no white space; quotes and semicolons stay.
      {"client7", "node", "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xe2\x80\x8b", "3",
       "client7-\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xe2\x80\x8b.conf"},
      {"client7", "node", "Fast;Route", "3", "client7-Fast;Route.conf"},
      {"client7", "node", "Say \"hi\"", "3", "client7-Say \"hi\".conf"},
      // 60 characters stay, 61 are cut, a space at the cut goes too.
      {"client7", "node", sixty, "3", "client7-" + sixty + ".conf"},
      {"client7", "node", sixty + "b", "3", "client7-" + sixty + ".conf"},
      {"client7", "node", std::string(59, 'a') + " b", "3",
       "client7-" + std::string(59, 'a') + ".conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(build_wg1_filename(c.user, c.type, c.name, c.id), c.expected);
  }
  // A fallback is used as it is, spaces at its ends included; only the cut applies to it.
  EXPECT_EQ(wg1_safe_part("\t", " fall back "), " fall back ");
  EXPECT_EQ(wg1_safe_part("\t", std::string(61, 'f')), std::string(60, 'f'));
  EXPECT_EQ(wg1_safe_part(NONE, " a\tb "), "ab");
}

TEST(Wg1FileNames, ConnectionInformationNames) {
  struct Case {
    Json entry;
    std::string suffix;
    const char* expected;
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
      {{{"server_type", "main_tunnel"}, {"name", "Backup"}}, "", "client7-Backup-tunnel.conf"},
      {{{"server_type", "main_tunnel"}, {"name", "Backup"}, {"endpoint_id", 12}},
       "",
       "client7-Backup-12.conf"},
      {{{"server_type", "node_tunnel"}, {"name", " - Fast"}, {"endpoint_id", "14"}},
       "",
       "client7-srv-Fast.conf"},
      {{{"server_type", "relay"}, {"name", "Edge"}, {"endpoint_id", "5"}}, "", "client7-Edge.conf"},
      {{{"server_type", "node"}, {"name", "Fast;Route"}}, "", "client7-FastRoute.conf"},
      {{{"server_type", "node"}, {"name", "Say \"hi\""}}, "", "client7-Say hi.conf"},
      {{{"server_type", "relay"}, {"name", "Edge"}}, "a/b", "client7-Edge-a/b.conf"},
      {{{"name", ""}}, "", "client7-wg.conf"},
      {Json::object(), "", "client7-wg.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(build_wg1_filename_from_server("client7", c.entry, c.suffix), c.expected);
  }
  EXPECT_EQ(build_wg1_filename_from_server(NONE, {{"server_type", "node"}, {"name", "X"}}),
            "user-X.conf");
}

TEST(Wg1FileNames, DownloadNamesInBothModes) {
  struct Case {
    std::string user, main_name, node_name;
    const char* unicode;
    const char* ascii;
  };
  const Case cases[] = {
      {"alice", "main server", "WG", "alice-main server-WG.conf", "alice-main-serv.conf"},
      {"alice", "Tunnel A", "WG", "alice-Tunnel A-WG.conf", "alice-Tunnel-A.conf"},
      {"alice", "Frankfurt", "DE 1", "alice-Frankfurt-DE 1.conf", "alice-Frankfurt.conf"},
      {"alice", "CDN", "DE 1", "alice-CDN-DE 1.conf", "alice-CDN-DE-1.conf"},
      // A neighbour equal but for letter case is dropped; an empty label is left out.
      {"alice", "Iran", "iran", "alice-Iran.conf", "alice-Iran.conf"},
      {"alice", "Iran", "", "alice-Iran.conf", "alice-Iran.conf"},
      // Fifteen characters at most in ASCII mode, whatever the labels.
      {"customer_0000101", "X", "Y", "customer_0000101-X-Y.conf", "customer_000010.conf"},
      // Labels that clean to nothing take their fallbacks; separators and quotes go.
      {"bob", "\xd8\xa7\xdb\x8c\xd8\xb1\xd8\xa7\xd9\x86", "\xf0\x9f\x9a\x80",
       "bob-\xd8\xa7\xdb\x8c\xd8\xb1\xd8\xa7\xd9\x86-\xf0\x9f\x9a\x80.conf",
       "bob-server-node.conf"},
      {"bob", "--a//b:\"c\";--", "x\ty", "bob-a-b-c-xy.conf", "bob-abc-xy.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unicode);
    EXPECT_EQ(wg1_download_filename(c.user, c.main_name, c.node_name, true), c.unicode);
    EXPECT_EQ(wg1_download_filename(c.user, c.main_name, c.node_name, false), c.ascii);
  }
  // A part keeps 60 characters, then loses trailing "-"; the whole name 180 (Unicode mode).
  EXPECT_EQ(wg1_download_part(std::string(59, 'a') + "-b", "x", true), std::string(59, 'a'));
  EXPECT_EQ(wg1_download_part(std::nullopt, " fb ", true), " fb ");
  const std::string long_label(60, 'm');
  EXPECT_EQ(wg1_download_filename(std::string(60, 'u'), long_label, std::string(60, 'n'), true),
            std::string(60, 'u') + "-" + long_label + "-" + std::string(58, 'n') + ".conf");

  // The extra instances' plain name keeps the whole name, as their downloads name it.
  EXPECT_EQ(wg1_ascii_file_name("alice-main server-WG.conf"), "alice-mainserver-WG.conf");
  EXPECT_EQ(wg1_ascii_file_name("\xd8\xa7\xdb\x8c.conf"), "wireguard.conf");
}

TEST(Wg1FileNames, Wg1sPlainNameIsOneWgQuickTakes) {
  // wg-quick takes the name before ".conf" as an interface name: 15 characters at most.
  const std::pair<const char*, const char*> cases[] = {
      {"alice-main server.conf", "alice-mainserve.conf"},
      {"alice-main server-WG.conf", "alice-mainserve.conf"},
      {"alice-Iran.conf", "alice-Iran.conf"},
      {"bob-DE 1.conf", "bob-DE1.conf"},
      {"alice_0123456-x.conf", "alice_0123456-x.conf"},   // 15: kept as it is
      {"alice_0123456-xy.conf", "alice_0123456-x.conf"},  // 16: cut
      {"alice-\xd8\xa7\xdb\x8c-node.conf", "alice--node.conf"},
      {"alice-bob-carol-dave.conf", "alice-bob-carol.conf"},
      {"alice-bob-carol-.conf", "alice-bob-carol.conf"},
      {"alice-bob-caro-dave.conf", "alice-bob-caro.conf"},  // trailing "-" of the cut removed
      {"\xd8\xa7\xdb\x8c.conf", "wireguard.conf"},
      {"\xd8\xa7", "wireguard.conf"},
      {"----------------.conf", "wireguard.conf"},
      // A first part without ASCII letters leaves no leading "-" (an option to wireguard-go).
      {"\xd8\xa7\xdb\x8c-main server.conf", "mainserver.conf"},
      {"..conf", "wireguard.conf"},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wg1_interface_file_name(name), plain);
  }
}

}  // namespace
}  // namespace tarvo::wireguard

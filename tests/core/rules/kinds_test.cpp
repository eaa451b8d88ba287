// The column rules' kinds, each over the values its columns take and the nearest ones they do
// not: texts of one line and free text, names of a set, ports and counters, hosts, addresses and
// networks, keys and tokens, and the list columns' shapes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/rules/keys.hpp"
#include "core/rules/lists.hpp"
#include "core/rules/names.hpp"
#include "core/rules/network.hpp"
#include "core/rules/numbers.hpp"

namespace tarvo::rules {
namespace {

using TextRule = std::function<Refusal(std::string_view)>;

struct Kind {
  const char* name;
  TextRule rule;
  std::vector<std::string> taken;
  std::vector<std::string> refused;
};

TEST(ColumnRuleKinds, EachTakesItsFormAndRefusesTheRest) {
  const std::string nul("a\0b", 3);
  const std::vector<Kind> kinds = {
      {"one line",
       [](auto t) { return one_line("f", t); },
       {"", "plain text", "🙂 ünïcode", "a\xff"},
       {"a\nb", "a\rb", "a\tb", nul, "a\x7f", "a\xc2\x85", "a\xe2\x80\xa8", "a\x1b[0m"}},
      {"free text",
       [](auto t) { return free_text("f", t); },
       {"", "line\nline\r\n\tindented"},
       {nul, "a\x0b", "a\x7f", "a\xc2\x9b"}},
      {"one of",
       [](auto t) {
         return one_of("f", t, {"GB", "MB"});
       },
       {"GB", "MB"},
       {"", "gb", "GB ", "KB"}},
      {"host",
       [](auto t) { return host("f", t); },
       {"1.2.3.4", "node-1.example.com", "localhost"},
       {"", "http://x", "HTTPS://x", "a/b", "a b", "1.2.3.4:1194", "1.2.3.4\nup evil.sh", "::1"}},
      {"host or empty", [](auto t) { return host_or_empty("f", t); }, {"", "x.example"}, {" "}},
      {"ip address",
       [](auto t) { return ip_address("f", t); },
       {"10.8.0.2", "fd00::2", "::ffff:10.0.0.1"},
       {"", "not-an-ip", "10.8.0.256", "10.8.0.2/32", "10.8.0.2 "}},
      {"ip network",
       [](auto t) { return ip_network("f", t); },
       {"10.0.0.0/8", "10.0.0.1/24", "10.0.0.1", "::/0", "fd00::/64"},
       {"", "10.0.0.0/33", "nope", "fd00::/129"}},
      {"server identifier",
       [](auto t) { return server_identifier("f", t); },
       {"main", "node_1", "node_1234"},
       {"", "Main", "node_", "node_x", "node_-1", "node_1 "}},
      {"wireguard key",
       [](auto t) { return wireguard_key("f", t); },
       {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY="},
       {"", "AAAA", "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY",
        "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=\n"}},
      {"uuid",
       [](auto t) { return uuid("f", t); },
       {"123e4567-e89b-42d3-a456-426614174000", "123E4567-E89B-42D3-A456-426614174000"},
       {"", "not-a-uuid", "123e4567e89b42d3a456426614174000",
        "123e4567-e89b-42d3-a456-42661417400g"}},
      {"token salt",
       [](auto t) { return lower_hex("f", t, 16); },
       {"0123456789abcdef"},
       {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0"}},
      {"sing-box password",
       [](auto t) { return base64_of("f", t, 16); },
       {"MDEyMzQ1Njc4OWFiY2RlZg=="},
       {"", "MDEyMzQ1Njc4OWFiY2RlZg", "AAAA"}},
      {"token",
       [](auto t) { return url_safe_token("f", t); },
       {"k_ey-1", "AbC09"},
       {"", "a b", "a=", "a/b"}},
      {"name list",
       [](auto t) { return name_list("f", t); },
       {"", "[]", "[\"wg2\", 3]"},
       {"{\"a\":1}", "123", "[\"a\nb\"]", "[[1]]", "[1.5]", "{bad"}},
      {"port list",
       [](auto t) { return port_list("f", t); },
       {"", "[1194, 443]", "[0, 3]"},
       {"[-1]", "[1.5]", "[\"1194\"]", "1194"}},
      {"server keys",
       [](auto t) { return server_key_list("f", t); },
       {"", "[\"main_config_0\"]"},
       {"[1]", "\"main_config_0\""}},
      {"node ids",
       [](auto t) { return node_id_list("f", t); },
       {"", " ", "1", "1,2", " 1 , 22 "},
       {"{bad json", "1,", ",1", "1;2", "all", "-1"}},
      {"text object",
       [](auto t) { return text_object("f", t); },
       {"", "{}", "{\"android\": \"https://x\"}"},
       {"[]", "{\"a\": 1}", "{\"a\": \"x\\ny\"}"}},
      {"user name",
       [](auto t) { return username(t); },
       {"alice", "A_b-9"},
       {"", "al.ice", "-alice", "al ice", "alice\n", std::string(65, 'a')}},
      {"sub-admin name",
       [](auto t) { return sub_admin_name("f", t); },
       {"bob", "Bob the reseller"},
       {"", " bob", "bob ", "bo\nb", std::string(81, 'b')}},
      {"wireguard instance",
       [](auto t) { return wireguard_instance_name("f", t); },
       {"wg1", "wg2", "wg10"},
       {"", "wg0", "wg01", "eth0", "wg", "wg2x", "wg12345678901234"}},
      {"disable reason",
       [](auto t) { return disable_reason("f", t); },
       {"MANUAL_DISABLE", "SUB_ADMIN_LIMIT", "CONNECTION_LIMIT_PENALTY"},
       {"", "manual", "BECAUSE"}},
      {"port digits",
       [](auto t) { return port_digits("f", t); },
       {"1", "1194", "65535"},
       {"", "0", "65536", "70000", "+1194", "1194 ", "١١٩٤"}},
  };
  for (const Kind& kind : kinds) {
    for (const std::string& value : kind.taken) {
      EXPECT_EQ(kind.rule(value), std::nullopt) << kind.name << ": " << value;
    }
    for (const std::string& value : kind.refused) {
      EXPECT_NE(kind.rule(value), std::nullopt) << kind.name << ": " << value;
    }
  }
}

TEST(ColumnRuleKinds, NumbersKeepTheirBoundsAndTheRefusalNamesFieldAndValue) {
  EXPECT_EQ(port("p", 1), std::nullopt);
  EXPECT_EQ(port("p", 65535), std::nullopt);
  EXPECT_EQ(port("openvpn_port", 70000), "openvpn_port must be a port from 1 to 65535 (70000)");
  EXPECT_NE(port("p", 0), std::nullopt);
  EXPECT_EQ(port_or_default("p", 0), std::nullopt);
  EXPECT_NE(port_or_default("p", -1), std::nullopt);
  EXPECT_EQ(not_below_zero("c", int64_t{0}), std::nullopt);
  EXPECT_EQ(not_below_zero("download_bytes", int64_t{-5}),
            "download_bytes must not be below 0 (-5)");
  EXPECT_EQ(not_below_zero("c", -0.5), "c must not be below 0 (-0.5)");
  EXPECT_EQ(at_least("days", 1, 1), std::nullopt);
  EXPECT_EQ(within("hour", 24, 0, 23), "hour must be from 0 to 23 (24)");
  EXPECT_EQ(decimal_amount(10.5), std::nullopt);
  EXPECT_EQ(decimal_amount(0), std::nullopt);
  EXPECT_EQ(decimal_amount(1.234), "Value cannot have more than 2 decimal places");
  EXPECT_EQ(decimal_amount(-5), "Value must be a positive number (e.g. 10 or 0.5)");
  EXPECT_EQ(one_line("wg1_dns", "1.1.1.1\nPostUp = x"),
            "wg1_dns must be one line without control characters (it holds a line feed)");
  EXPECT_EQ(one_of("activation_type", "evil", {"fixed_date", "flexible_days"}),
            "activation_type must be one of fixed_date, flexible_days ('evil')");
}

}  // namespace
}  // namespace tarvo::rules

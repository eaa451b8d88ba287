// Session state keys, group keys and aliases: the stored texts, byte for byte.
#include "users/traffic/session_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvo::traffic {
namespace {

using ::testing::ElementsAre;

// The result of normalize_session is dereferenced unchecked, so pass only input that it accepts.
// The tests go through it because the key functions work on cleaned fields, not on raw JSON.
SessionRecord record(const Json& raw) {
  return *normalize_session(raw);
}

TEST(ShortHash, TwelveHexDigitsOfSha1) {
  // python3: hashlib.sha1(text.encode()).hexdigest()[:12]
  EXPECT_EQ(short_hash("carol|main|singbox||||"), "485c04b5ef12");
  // Three bars end this text, while the hash expected in IdentityPartsStrongAndMedium is of the
  // same words with four. The digests differ, so every empty field counts towards the hash.
  EXPECT_EQ(short_hash("alice|main|openvpn|||"), "debcdce2f9a2");
  // These two bytes are not valid UTF-8. The result is then twelve zeros instead of a digest, so
  // it still has the usual length.
  EXPECT_EQ(short_hash("\xff\xfe"), "000000000000");
}

TEST(NormalizeServerId, MainByDefaultAndWireGuardInstance) {
  // The server id and the instance are Json rather than strings so that a case can pass null,
  // which must give the same result as an empty text.
  struct Case {
    Json server_id;
    std::string proto;
    Json instance;
    std::string expected;
  };
  // Null, "" and "N/A" all become "main", and spaces around a server id are cut. Only the exact
  // family "wg" gets an instance added, with wg1 when none is named: "node_12" turns into
  // "node_12|wg1". For "cisco" the instance "wg3" is ignored.
  const Case cases[] = {
      {"main", "openvpn", nullptr, "main"},
      {"", "openvpn", nullptr, "main"},
      {nullptr, "cisco", "wg3", "main"},
      {" node_12 ", "l2tp", nullptr, "node_12"},
      {"N/A", "singbox", nullptr, "main"},
      {"main", "wg", nullptr, "main|wg1"},
      {"main", "wg", "", "main|wg1"},
      {"main", "wg", "wg3", "main|wg3"},
      {"node_12", "wg", nullptr, "node_12|wg1"},
      {"main", "wg", " wg4 ", "main| wg4 "},  // the instance name is not cleaned
      {"main", "wg", "N/A", "main|N/A"},
      {"main", "WG1_Local", nullptr, "main"},  // a label is not a family
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_server_id(c.server_id, c.proto, c.instance), c.expected)
        << c.server_id << " " << c.proto << " " << c.instance;
}

// A state key is user, server, family and strongest identifier joined by bars. The group key is
// the same without the identifier, except for SINGBOX, where it keeps the session id and each
// connection is a group of its own. The aliases are the keys that the session's other identifiers
// would give.
TEST(SessionKeys, ExamplesOfEachFamily) {
  struct Case {
    Json raw;
    std::string state_key;
    std::string group_key;
    std::set<std::string> aliases;
  };
  const Case cases[] = {
      // OpenVPN with a virtual address: the address is the strong identity.
      {{{"username", "alice"},
        {"server_id", "main"},
        {"protocol", "OVPN_Local_7505"},
        {"session_id", 7},
        {"v_ip", "10.8.0.6"},
        {"ip", "203.0.113.9"},
        {"real_ip", "198.51.100.4"},
        {"mgmt_port", 7505}},
       "alice|main|openvpn|10.8.0.6",
       "alice|main|openvpn",
       {"alice|main|openvpn|10.8.0.6", "alice|main|openvpn|7", "alice|main|openvpn|203.0.113.9",
        "alice|main|openvpn|198.51.100.4", "alice|main|openvpn|7505"}},
      // What tells a session apart from the next on its address: OpenVPN's start as the
      // daemon gives it (a whole second; one with a fraction is a reader's "now"), Cisco's own
      // session ID. The key without the tag stays an alias.
      {{{"username", "alice"},
        {"protocol", "OVPN_Local_7505"},
        {"v_ip", "10.8.0.6"},
        {"connected_at", 1710920000}},
       "alice|main|openvpn|10.8.0.6@1710920000",
       "alice|main|openvpn",
       {"alice|main|openvpn|10.8.0.6", "alice|main|openvpn|10.8.0.6@1710920000"}},
      {{{"username", "alice"},
        {"protocol", "OVPN_Local_7505"},
        {"v_ip", "10.8.0.6"},
        {"connected_at", 1710920000.25}},
       "alice|main|openvpn|10.8.0.6",
       "alice|main|openvpn",
       {"alice|main|openvpn|10.8.0.6"}},
      {{{"username", "erin"},
        {"protocol", "Cisco_Local"},
        {"session_id", 31},
        {"v_ip", "10.10.20.229"},
        {"connected_at", 1710920000}},
       "erin|main|cisco|10.10.20.229@31",
       "erin|main|cisco",
       {"erin|main|cisco|10.10.20.229", "erin|main|cisco|31", "erin|main|cisco|10.10.20.229@31"}},
      // The L2TP placeholder address counts as none: the session id is strong and medium.
      {{{"username", "alice"},
        {"server_id", "main"},
        {"protocol", "OVPN_Local_7505"},
        {"session_id", 7},
        {"v_ip", "10.10.x.x"}},
       "alice|main|openvpn|7",
       "alice|main|openvpn",
       {"alice|main|openvpn|7"}},
      {{{"username", "bob"}, {"server_id", "main"}, {"protocol", "WG1_Local"}, {"peer_key", "P"}},
       "bob|main|wg1|wg|P",
       "bob|main|wg1|wg",
       {"bob|main|wg1|wg|P"}},
      {{{"username", "bob"},
        {"server_id", "main"},
        {"protocol", "WireGuard (wg3)"},
        {"instance", "wg3"},
        {"peer_key", "P"},
        {"public_key", "P"},
        {"session_id", "P"},
        {"v_ip", "10.66.0.2/32"}},
       "bob|main|wg3|wg|P",
       "bob|main|wg3|wg",
       {"bob|main|wg3|wg|P", "bob|main|wg3|wg|10.66.0.2/32"}},
      {{{"username", "bob"},
        {"server_id", "node_12"},
        {"protocol", "wireguard"},
        {"peer_key", "P"}},
       "bob|node_12|wg1|wg|P",
       "bob|node_12|wg1|wg",
       {"bob|node_12|wg1|wg|P"}},
      // WireGuard without keys: the session id is strong.
      {{{"username", "bob"}, {"protocol", "wg"}, {"session_id", "S"}, {"v_ip", "10.66.0.3"}},
       "bob|main|wg1|wg|S",
       "bob|main|wg1|wg",
       {"bob|main|wg1|wg|S", "bob|main|wg1|wg|10.66.0.3"}},
      {{{"username", "dave"},
        {"server_id", "main"},
        {"protocol", "L2TP_Local"},
        {"ip", "Remote"},
        {"v_ip", "10.10.x.x"},
        {"interface", "ppp0"}},
       "dave|main|l2tp|ppp0",
       "dave|main|l2tp",
       {"dave|main|l2tp|ppp0"}},
      {{{"username", "dave"},
        {"server_id", "main"},
        {"protocol", "L2TP_Local"},
        {"interface", "ppp0"},
        {"session_id", 4242}},
       "dave|main|l2tp|ppp0",
       "dave|main|l2tp",
       {"dave|main|l2tp|ppp0", "dave|main|l2tp|4242"}},
      {{{"username", "erin"},
        {"server_id", "main"},
        {"protocol", "Cisco_Local"},
        {"session_id", 31},
        {"ip", "198.51.100.7"},
        {"v_ip", "N/A"}},
       "erin|main|cisco|31",
       "erin|main|cisco",
       {"erin|main|cisco|31", "erin|main|cisco|198.51.100.7"}},
      {{{"username", "carol"},
        {"server_id", "main"},
        {"protocol", "SINGBOX"},
        {"session_id", "c1"},
        {"ip", "198.51.100.8"},
        {"interface", "singbox"}},
       "carol|main|singbox|c1",
       "carol|main|singbox|c1",
       {"carol|main|singbox|c1", "carol|main|singbox|198.51.100.8", "carol|main|singbox|singbox"}},
      {{{"username", "carol"}, {"protocol", "SINGBOX"}, {"session_id", "c2"}},
       "carol|main|singbox|c2",
       "carol|main|singbox|c2",
       {"carol|main|singbox|c2"}},
      // No identifier at all: a hash of the remaining fields, and a group key ending in "|".
      {{{"username", "carol"}, {"server_id", ""}, {"protocol", "SINGBOX"}},
       "carol|main|singbox|485c04b5ef12",
       "carol|main|singbox|",
       {"carol|main|singbox|485c04b5ef12"}},
      // A family without a row of its own keeps its label and uses the last row.
      {{{"username", "fay"},
        {"server_id", "node_3"},
        {"protocol", "VLESS"},
        {"ip", "192.0.2.1"},
        {"v_ip", "10.1.0.2"}},
       "fay|node_3|vless|10.1.0.2",
       "fay|node_3|vless",
       {"fay|node_3|vless|10.1.0.2", "fay|node_3|vless|192.0.2.1"}},
      {{{"username", "fay"}, {"protocol", "OVPN_Local_7505"}, {"session_id", 0}},
       "fay|main|openvpn|0",
       "fay|main|openvpn",
       {"fay|main|openvpn|0"}},
  };
  // The raw JSON is added to each message because the cases share these lines, and a failure would
  // not otherwise show which one it came from.
  for (const Case& c : cases) {
    SessionRecord rec = record(c.raw);
    EXPECT_EQ(stable_session_key(rec), c.state_key) << c.raw;
    EXPECT_EQ(session_group_key(rec), c.group_key) << c.raw;
    // The set already iterates in the order that build_aliases must return, so the lists can be
    // compared directly. An alias that is doubled or out of place fails the test.
    const AliasList sorted(c.aliases.begin(), c.aliases.end());  // a set: sorted, unique
    EXPECT_EQ(build_aliases(rec), sorted) << c.raw;
    // One call gives all three values, and they must equal those of the separate functions. Change
    // a rule in one path only and the same session gets two different keys.
    SessionKeys keys = session_keys(rec);
    EXPECT_EQ(keys.state_key, c.state_key);
    EXPECT_EQ(keys.group_key, c.group_key);
    EXPECT_EQ(keys.aliases, sorted);
  }
}

TEST(SessionKeys, IdentityPartsStrongAndMedium) {
  // The input shows the cleaning as well: " alice " loses its spaces, the number 7 becomes the
  // text "7", and the placeholder address becomes empty. With no virtual address left, the session
  // id is taken as strong.
  IdentityParts p = build_identity_parts(record({{"username", " alice "},
                                                 {"protocol", "OVPN_Local_7505"},
                                                 {"session_id", 7},
                                                 {"v_ip", "10.10.x.x"},
                                                 {"ip", "203.0.113.9"}}));
  EXPECT_THAT((std::vector<std::string>{p.uname, p.server_id, p.proto, p.sid, p.v_ip, p.ip,
                                        p.strong, p.medium}),
              ElementsAre("alice", "main", "openvpn", "7", "", "203.0.113.9", "7", "7"));
  // OpenVPN whose only identifier is the management port: strong and medium both the port.
  p = build_identity_parts(
      record({{"username", "a"}, {"protocol", "openvpn"}, {"mgmt_port", 7506}}));
  // The port arrives as a number and is compared as text. It serves as the identity only because
  // the record has no address and no session id.
  EXPECT_EQ(p.strong, "7506");
  EXPECT_EQ(p.medium, "7506");
  // Medium falls back to strong when only the hash is left.
  p = build_identity_parts(record({{"username", "alice"}, {"protocol", "openvpn"}}));
  // The missing server id has already become "main" in the hashed text, and the four bars after
  // the family show that the identifiers are all empty.
  EXPECT_EQ(p.strong, "5b35588d1907");  // of "alice|main|openvpn||||"
  EXPECT_EQ(p.medium, "5b35588d1907");
}

// Byte counts change from one reading to the next. If they went into the hash, a session without
// identifiers would get a new key every time. The price is that two such sessions of one user on
// one server cannot be told apart.
TEST(SessionKeys, HashedSessionsOfTheSameFieldsShareTheirKey) {
  // "Remote" stands for an unknown address and is treated as absent, so this record and the next
  // one hash the same text, although only this one names an ip.
  SessionRecord a = record({{"username", "alice"},
                            {"protocol", "L2TP_Local"},
                            {"ip", "Remote"},
                            {"bytes_received", 10}});
  SessionRecord b = record({{"username", "alice"}, {"protocol", "L2TP_Local"}, {"bytes_sent", 99}});
  EXPECT_EQ(stable_session_key(a), stable_session_key(b));
  // The management port is the only identifying field that differs here, and "x" is not even a
  // number, yet it is enough to give another key.
  SessionRecord other =
      record({{"username", "alice"}, {"protocol", "L2TP_Local"}, {"management_port", "x"}});
  EXPECT_NE(stable_session_key(a), stable_session_key(other));
}

TEST(SessionKeys, NoAliasEndsInAnEmptyField) {
  // The address fields are the two forms of a missing value, "N/A" and empty text. An alias built
  // from either would be "g|main|cisco|", which any other Cisco session of this user with a
  // missing field would share, so unrelated sessions could be matched.
  SessionRecord rec = record({{"username", "g"},
                              {"protocol", "Cisco_Local"},
                              {"ip", "N/A"},
                              {"v_ip", ""},
                              {"session_id", "s"}});
  for (const std::string& alias : build_aliases(rec)) EXPECT_FALSE(alias.ends_with("|")) << alias;
}

}  // namespace
}  // namespace tarvo::traffic

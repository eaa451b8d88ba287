// Cleaning of session identifiers and counters, protocol families, and the normalised record.
#include "users/traffic/session_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace tarvo::traffic {
namespace {

// Placeholders are matched by exact spelling, not by ignoring case: "N/A" and "n/a" become empty,
// while "N/a" and "NONE" stay as they are. Values that are not text take the form Python's str()
// gives, so true becomes "True" and 1194.0 keeps its ".0".
TEST(CleanValue, TextFormTrimmedAndPlaceholdersEmpty) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, ""},
      {"", ""},
      {"  \t\n ", ""},
      {" alice ", "alice"},
      {"\u3000bob\u00a0", "bob"},  // white space of other scripts is trimmed too
      {"N/A", ""},
      {"n/a", ""},
      {"None", ""},
      {"null", ""},
      {"Remote", ""},
      {"localhost", ""},
      {"0.0.0.0", ""},
      {" N/A ", ""},  // trimmed first, then compared
      {"NONE", "NONE"},
      {"Null", "Null"},
      {"none", "none"},
      {"N/a", "N/a"},
      {"127.0.0.1", "127.0.0.1"},
      {"-", "-"},
      {42, "42"},
      {-7, "-7"},
      {0, "0"},  // the integer 0 is a value here, not a missing one
      {true, "True"},
      {false, "False"},
      {1194.0, "1194.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
  };
  // The cases carry no names, so the input itself is printed when one fails.
  for (const auto& [value, expected] : cases) EXPECT_EQ(clean_value(value), expected) << value;
}

TEST(SafeInt, TolerantConversionWithDefaultOnlyForUnreadableValues) {
  // No case converts to -99, so a fallback to the default can't be mistaken for a value that was
  // read, nor for the 0 that empty input gives.
  const int64_t d = -99;
  // Empty input (null, false, "", an empty array or object) gives 0, but text of spaces alone is
  // not empty and gives the default. Numbers drop their fraction towards zero, so -2.5 gives -2,
  // while the text "12.5" is unreadable. Numbers beyond int64, such as 1e19, give the default
  // instead of wrapping round.
  const std::pair<Json, int64_t> cases[] = {
      {nullptr, 0},
      {false, 0},
      {0, 0},
      {0.0, 0},
      {"", 0},
      {Json::array(), 0},
      {Json::object(), 0},
      {true, 1},
      {42, 42},
      {-5, -5},
      {12.9, 12},
      {-2.5, -2},
      {" 42 ", 42},
      {"\t-5\n", -5},
      {"+8", 8},
      {"007", 7},
      {"1_000", 1000},
      {"٤٢", 42},  // digits of any script, as Python's int() reads them
      {"1__0", d},
      {"_1", d},
      {"12.5", d},
      {"1e3", d},
      {"0x10", d},
      {"abc", d},
      {"   ", d},
      {"99999999999999999999", d},
      {Json::array({1}), d},
      {Json{{"a", 1}}, d},
      {std::numeric_limits<double>::infinity(), d},
      {std::nan(""), d},
      {1e19, d},
      {uint64_t{18446744073709551615ull}, d},
      {int64_t{9223372036854775807}, 9223372036854775807},
      {5e15, 5000000000000000},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(safe_int(value, d), expected) << value;
  // Without a second argument the default is 0, so unreadable text and a real zero look the same
  // to such a caller.
  EXPECT_EQ(safe_int("x"), 0);
}

TEST(ProtocolFamily, FirstMatchingRuleWins) {
  // The rules are tried in order on trimmed text without regard to case, and a name that no rule
  // matches comes back in lower case, as "VLESS" does. Null, blank text and the integer 0 are all
  // "unknown", but 7505 is kept as the text "7505".
  const std::pair<Json, std::string> cases[] = {
      {"OVPN_Local_7505", "openvpn"},
      {"L2TP_Local", "l2tp"},
      {"Cisco_Local", "cisco"},
      {"WG1_Local", "wg"},
      {"WireGuard (wg3)", "wg"},
      {"SINGBOX", "singbox"},
      {" OpenVPN ", "openvpn"},
      {"ocserv", "cisco"},
      {"AnyConnect", "cisco"},
      {"pppoe", "l2tp"},
      {"cisco over l2tp", "l2tp"},  // the L2TP rule comes first
      {"wgx", "wg"},
      {"my wireguard", "wg"},
      {"xwg", "xwg"},  // "wg" counts only at the start
      {"sing-box", "sing-box"},
      {"VLESS", "vless"},
      {"pptp", "pptp"},
      {"", "unknown"},
      {"   ", "unknown"},
      {nullptr, "unknown"},
      {0, "unknown"},
      {7505, "7505"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(protocol_family(value), expected) << value;
    // Feeding each result back in shows that a name already reduced to its family, "unknown"
    // included, is not changed by a second pass.
    EXPECT_EQ(protocol_family(expected), expected) << "a family gives itself: " << expected;
  }
}

TEST(NormalizeSession, NonObjectsGiveNothing) {
  // The array holds a valid session object and is still refused: a list is not unwrapped to its
  // first element.
  for (const Json& value : {Json::array({Json{{"username", "a"}}}), Json("alice"), Json(nullptr)})
    EXPECT_FALSE(normalize_session(value).has_value()) << value;
}

TEST(NormalizeSession, CleansTheNamedFieldsAndKeepsTheRest) {
  const Json raw = {{"username", " alice "},
                    {"server_id", " node_7 "},
                    {"protocol", "OVPN_Local_7505"},
                    {"session_id", 0},
                    {"ip", "Remote"},
                    {"v_ip", "N/A"},
                    {"real_ip", "0.0.0.0"},
                    {"mgmt_port", 7505},
                    {"bytes_received", " 42 "},
                    {"bytes_sent", "12.5"},
                    {"connected_at", 1700000000.5},
                    {"inbound_tag", "vless-in"}};
  // This copy shows that normalize_session() leaves its argument alone and puts the cleaned values
  // in the record only.
  const Json before = raw;
  std::optional<SessionRecord> rec = normalize_session(raw);
  // ASSERT ends the test here, because the lines below dereference the optional.
  ASSERT_TRUE(rec);
  EXPECT_EQ(raw, before);
  EXPECT_EQ(rec->username, "alice");
  EXPECT_EQ(rec->server_id, "node_7");
  EXPECT_EQ(rec->protocol, "openvpn");
  // An identifier of integer 0 is kept as "0". Only the choice of management port treats that
  // integer as empty.
  EXPECT_EQ(rec->session_id, "0");
  EXPECT_EQ(rec->ip, "");
  EXPECT_EQ(rec->v_ip, "");
  EXPECT_EQ(rec->real_ip, "");
  EXPECT_EQ(rec->interface, "");
  // No management_port was given, so the number in mgmt_port is taken and turned into text.
  EXPECT_EQ(rec->management_port, "7505");
  EXPECT_EQ(rec->bytes_received, 42);
  // The text "12.5" is unreadable as an integer and falls back to 0, and the session is still
  // accepted.
  EXPECT_EQ(rec->bytes_sent, 0);
  EXPECT_EQ(rec->source, "node");

  // The output joins both sides: keys of the input that are not cleaned keep their type, as the
  // number in mgmt_port does, while cleaned fields replace the raw value or are added, as
  // management_port is. Keys that the input lacked, such as unique_id, are not made up.
  const Json out = rec->to_json();
  EXPECT_EQ(out["mgmt_port"], 7505);
  EXPECT_EQ(out["connected_at"], 1700000000.5);
  EXPECT_EQ(out["inbound_tag"], "vless-in");
  EXPECT_EQ(out["username"], "alice");
  EXPECT_EQ(out["management_port"], "7505");
  EXPECT_EQ(out["bytes_received"], 42);
  EXPECT_FALSE(out.contains("unique_id"));
  EXPECT_FALSE(out.contains("is_ghost"));
}

TEST(NormalizeSession, ManagementPortFallsBackOnlyWhenEmpty) {
  struct Case {
    Json raw;
    std::string expected;
  };
  // Emptiness is judged on the raw value and cleaning comes afterwards. So "N/A" wins over 7505
  // and only then turns into "", and the fallback is not tried a second time.
  const Case cases[] = {
      {{{"mgmt_port", 7505}}, "7505"},
      {Json::object(), ""},
      {{{"management_port", "0"}, {"mgmt_port", 7505}}, "0"},   // the text 0 is a value
      {{{"management_port", 0}, {"mgmt_port", 7505}}, "7505"},  // the integer 0 is empty
      {{{"management_port", 7506}, {"mgmt_port", 7505}}, "7506"},
      {{{"management_port", "N/A"}, {"mgmt_port", 7505}}, ""},  // a placeholder is not empty
      {{{"mgmt_port", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    std::optional<SessionRecord> rec = normalize_session(c.raw);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->management_port, c.expected) << c.raw;
  }
}

TEST(NormalizeSession, SourceFromServerIdUnlessGiven) {
  struct Case {
    Json raw;
    std::string source;
  };
  // Without a source, the trimmed server_id decides by its "node_" prefix: "nodes" lacks the
  // underscore and stays local. A given source wins over the prefix, but an empty one counts as
  // not given.
  const Case cases[] = {
      {{{"server_id", " node_7 "}}, "node"},
      {{{"server_id", "main"}}, "local"},
      {Json::object(), "local"},
      {{{"server_id", "main"}, {"source", "node"}}, "node"},
      {{{"server_id", "node_3"}, {"source", ""}}, "node"},
      {{{"server_id", "nodes"}}, "local"},
  };
  // Each raw value here is an object, which normalize_session() accepts, so the optional is
  // dereferenced without a check.
  for (const Case& c : cases) EXPECT_EQ(normalize_session(c.raw)->source, c.source) << c.raw;
}

TEST(ShouldIgnoreSession, NoUserNameOrNegativeCounter) {
  struct Case {
    Json raw;
    bool ignored;
  };
  // The test works on cleaned fields: "None" leaves no user name, while "NONE" is a name like any
  // other. The text "-5" is read as a negative number, and one negative counter is enough.
  // Unreadable "abc" becomes 0 and does not cause the session to be ignored.
  const Case cases[] = {
      {Json::object(), true},
      {{{"username", ""}}, true},
      {{{"username", "   "}}, true},
      {{{"username", "None"}}, true},
      {{{"username", "N/A"}}, true},
      {{{"username", "NONE"}}, false},
      {{{"username", "a"}, {"bytes_received", 0}, {"bytes_sent", 0}}, false},
      {{{"username", "a"}, {"bytes_received", "-5"}}, true},
      {{{"username", "a"}, {"bytes_sent", -1}}, true},
      {{{"username", "a"}, {"bytes_received", "abc"}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(should_ignore_session(*normalize_session(c.raw)), c.ignored) << c.raw;
}

TEST(SessionRecord, FlagsReadByTruth) {
  // With no flags given, a session counts as active and the two usage flags are off.
  SessionRecord rec = *normalize_session(Json::object());
  EXPECT_TRUE(rec.is_active());
  EXPECT_FALSE(rec.usage_only());
  EXPECT_FALSE(rec.usage_exempt());
  // Flags need not be booleans: the number 1 is true and empty text is false.
  rec = *normalize_session({{"is_active", false}, {"usage_only", 1}, {"usage_exempt", ""}});
  EXPECT_FALSE(rec.is_active());
  EXPECT_TRUE(rec.usage_only());
  EXPECT_FALSE(rec.usage_exempt());
}

// Every reader reports the server's side of the tunnel: a user who downloads 3 MB shows it as
// the server's bytes sent, whichever protocol carries it, on the main server or a node.
TEST(NormalizeSession, TheUsersDownloadIsWhatTheServerSent) {
  for (const char* protocol : {"OVPN_Local_7505", "WG1_Local", "WireGuard (wg2)", "L2TP_Local",
                               "Cisco_Local", "SINGBOX"}) {
    for (const char* server : {"main", "node_4"}) {
      SCOPED_TRACE(std::string(protocol) + " " + server);
      SessionRecord rec = *normalize_session(Json{{"username", "carol"},
                                                  {"server_id", server},
                                                  {"protocol", protocol},
                                                  {"bytes_received", 69616},
                                                  {"bytes_sent", "3567104"}});
      // The names swap sides here: the user's download comes from bytes_sent, given as text, and
      // the upload from bytes_received. Crossing them for one protocol or server would fail only
      // that trace.
      EXPECT_EQ(rec.download_bytes, 3567104);
      EXPECT_EQ(rec.upload_bytes, 69616);
      // The record handed on keeps the reader's keys as they were.
      EXPECT_EQ(rec.to_json()["bytes_received"], 69616);
    }
  }
}

TEST(NormalizeSession, ARepeatedKeyCountsByItsFirstValue) {
  // A lookup finds a key's first member; the record's fields read the same one.
  Json raw = Json::object();
  // Members are appended to the underlying sequence, because assigning by key would overwrite the
  // first value instead of storing the key twice.
  auto& members = raw.get_ref<Json::object_t&>();
  members.emplace_back("username", " alice ");
  members.emplace_back("bytes_sent", 5);
  members.emplace_back("username", "bob");
  members.emplace_back("bytes_sent", 9);
  SessionRecord rec = *normalize_session(raw);
  EXPECT_EQ(rec.username, "alice");
  EXPECT_EQ(rec.bytes_sent, 5);
  // get() returns the raw member with its spaces, whereas the username field holds the cleaned
  // form of that same first value.
  EXPECT_EQ(rec.get("username"), " alice ");
}

}  // namespace
}  // namespace tarvo::traffic

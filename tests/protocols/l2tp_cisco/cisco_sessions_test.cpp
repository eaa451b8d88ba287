#include "protocols/l2tp_cisco/cisco_sessions.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// 2024-03-20 12:00:00 in Tehran.
constexpr double kT = 1710923400;

class CiscoSessionsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(kT);
    log::setup_panel_log(root_.path("/panel.log"));
    reset_cisco_sessions_cache();
  }
  void TearDown() override {
    reset_cisco_sessions_cache();
    log::reset_for_tests();
    timeutil::use_system_clock();
  }
  std::vector<pyjson::Json> read(const testing::Reply& reply) {
    standins_.queue("occtl", reply);
    return get_local_cisco_sessions();
  }
  std::string panel_log() const { return root_.read("/panel.log"); }

  testing::Standins standins_{{"occtl"}};
};

TEST_F(CiscoSessionsTest, RecordsFromTheUserList) {
  std::vector<pyjson::Json> sessions = read({.out = R"([
    {"ID": 7, "Username": "Alice", "Remote IP": "5.6.7.8", "VPN IP": "192.168.100.2",
     "RX": "123", "TX": 456.9, "Connected at": "2024-03-20 11:00:00", "Other": 1},
    {"Username": "bob", "Remote IP": null, "Connected at": "2024-03-20 11:00",
     "Connect time": "2024-03-20 10:00:00"},
    {"Username": "carol", "Connected at": "", "Connect time": "2024-03-20 10:00:00", "RX": "abc"},
    {"Username": ""}, {"ID": 9}, "text", 5
  ])"});
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(pyjson::dumps(sessions[0]),
            "{\"username\": \"Alice\", \"server_id\": \"main\", \"protocol\": \"Cisco_Local\", "
            "\"ip\": \"5.6.7.8\", \"v_ip\": \"192.168.100.2\", \"bytes_received\": 123, "
            "\"bytes_sent\": 456, \"connected_at\": 1710919800.0, \"session_id\": 7, "
            "\"source\": \"local\", \"listed_at\": 1710923400.0}");
  // "Connected at" without seconds is read to the minute.
  EXPECT_EQ(pyjson::dumps(sessions[1]),
            "{\"username\": \"bob\", \"server_id\": \"main\", \"protocol\": \"Cisco_Local\", "
            "\"ip\": null, \"v_ip\": \"N/A\", \"bytes_received\": 0, \"bytes_sent\": 0, "
            "\"connected_at\": 1710919800.0, \"session_id\": null, \"source\": \"local\", "
            "\"listed_at\": 1710923400.0}");
  EXPECT_EQ(sessions[2]["connected_at"], 1710916200.0);
  EXPECT_EQ(sessions[2]["bytes_received"], 0);
  EXPECT_EQ(standins_.calls("occtl").at(0).line(), "occtl -j show users");
  EXPECT_EQ(panel_log(), "");
}

// The user list as ocserv 1.1.6 prints it: "Connected at" to the minute with the time since in
// "_Connected at", "VPN IP" null with the address under "IPv4".
TEST_F(CiscoSessionsTest, ListOfOcserv116) {
  std::vector<pyjson::Json> sessions = read({.out = R"js([
    {"ID": 1234, "Username": "carol", "Groupname": "(none)", "State": "connected",
     "vhost": "default", "Device": "vpns0", "MTU": "1434", "Remote IP": "10.99.0.2",
     "Location": "unknown", "Local Device IP": "10.99.0.1", "IPv4": "192.168.100.7",
     "P-t-P IPv4": "192.168.100.1", "VPN IP": null, "User-Agent": "Open AnyConnect VPN Agent",
     "RX": "3567104", "TX": "69616", "_RX": "3.4 MB", "_TX": "68.0 KB",
     "Average RX": "11.8 KB/sec", "Average TX": "232 bytes/sec", "DPD": "90",
     "KeepAlive": "32400", "Connected at": "2024-03-20 11:58", "_Connected at": " 1m:45s",
     "Full session": "v6h0sM...", "Session": "v6h0sM", "TLS ciphersuite": "(TLS1.3)-(AES-256-GCM)",
     "DTLS cipher": "(DTLS1.2)-(AES-256-GCM)", "CSTP compression": "", "DTLS compression": ""},
    {"Username": "dave", "VPN IP": null},
    {"Username": "erin", "VPN IP": "192.168.100.9", "IPv4": "192.168.100.8",
     "Connected at": " 2m:05s", "_Connected at": "2024-03-20 11:30:15"}
  ])js"});
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["v_ip"], "192.168.100.7");
  EXPECT_EQ(sessions[0]["ip"], "10.99.0.2");
  EXPECT_EQ(sessions[0]["connected_at"], kT - 105);
  EXPECT_EQ(sessions[0]["bytes_received"], 3567104);
  EXPECT_EQ(sessions[0]["session_id"], 1234);
  // Neither address: the null passes on, as "VPN IP" alone did.
  EXPECT_EQ(sessions[1]["v_ip"], nullptr);
  EXPECT_EQ(sessions[1]["connected_at"], kT);
  // "VPN IP" comes first; a "Connected at" that is no date gives way to "_Connected at".
  EXPECT_EQ(sessions[2]["v_ip"], "192.168.100.9");
  EXPECT_EQ(sessions[2]["connected_at"], kT - 1785);
  // The start stays the same from one reading to the next: a clock tick between the reading's
  // time and occtl's, and the time since printed without its seconds after an hour.
  struct Later {
    double after;
    const char* since;
  };
  for (const Later& later : {Later{45.5, " 2m:31s"}, Later{3600, " 1h:00m"}}) {
    timeutil::advance(later.after);
    const std::string list = R"([{"ID": 1234, "Username": "carol", "Connected at": )"
                             R"("2024-03-20 11:58", "_Connected at": ")" +
                             std::string(later.since) + "\"}]";
    EXPECT_EQ(read({.out = list}).at(0)["connected_at"], kT - 105) << later.since;
  }
  // Once it is no longer listed, a connection's start is read afresh.
  read({.out = "[]"});
  EXPECT_EQ(read({.out = R"([{"ID": 1234, "Username": "carol", "Connected at": "2024-03-20 11:58",
                              "_Connected at": " 1h:00m"}])"})
                .at(0)["connected_at"],
            kT - 120);
}

// The start read to the second: "raw_connected_at" first, then "Connected at" with its seconds,
// or to the minute put to the second by "_Connected at" where that falls in the minute.
TEST_F(CiscoSessionsTest, StartToTheSecond) {
  struct Case {
    const char* fields;
    double at;
  };
  const Case cases[] = {
      {R"("raw_connected_at": 1710923300, "Connected at": "2024-03-20 11:59",
          "_Connected at": "   17s")",
       kT - 100},
      {R"("Connected at": "2024-03-20 11:59", "_Connected at": "   17s")", kT - 17},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": " 1m:45s")", kT - 105},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": " 2m:00s")", kT - 120},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": " 1m:01s")", kT - 61},
      {R"("Connected at": "2024-03-20 11:58:30", "_Connected at": "   17s")", kT - 90},
      // The longer forms drop the seconds; a time since outside the minute, or of no form of
      // occtl's, leaves the minute.
      {R"("Connected at": "2024-03-20 10:58", "_Connected at": " 1h:02m")", kT - 3720},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": "    5s")", kT - 120},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": " 1m:75s")", kT - 120},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": "1m:5x")", kT - 120},
      {R"("Connected at": "2024-03-20 11:58", "_Connected at": 90)", kT - 120},
      {R"("raw_connected_at": "1710923300", "Connected at": "2024-03-20 11:58")", kT - 120},
      {R"("raw_connected_at": 0, "Connected at": "2024-03-20 11:58")", kT - 120},
      {R"("raw_connected_at": -5, "_Connected at": "   17s")", kT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::vector<pyjson::Json> sessions = cisco_sessions_of(
        pyjson::loads(std::string(R"([{"ID": 4, "Username": "u", )") + c.fields + "}]"), kT + 0.7);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["connected_at"], c.at);
  }
}

TEST_F(CiscoSessionsTest, CountersAsWholeNumbers) {
  struct Case {
    const char* rx;
    const char* expected;
  };
  for (const Case& c : {Case{"null", "0"}, Case{"true", "1"}, Case{"false", "0"}, Case{"0", "0"},
                        Case{"\"\"", "0"}, Case{"[]", "0"}, Case{"{}", "0"}, Case{"[1]", "0"},
                        Case{"-3.7", "-3"}, Case{"\" +12 \"", "12"}, Case{"\"1e3\"", "0"},
                        Case{"18446744073709551615", "18446744073709551615"}}) {
    SCOPED_TRACE(c.rx);
    std::vector<pyjson::Json> sessions =
        read({.out = std::string("[{\"Username\": \"u\", \"RX\": ") + c.rx + "}]"});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(pyjson::dumps(sessions[0]["bytes_received"]), c.expected);
  }
}

TEST_F(CiscoSessionsTest, HeldListStandsInForThirtySeconds) {
  const std::string list = R"([{"Username": "alice", "ID": 1}])";
  ASSERT_EQ(read({.out = list}).size(), 1u);
  // Every call runs occtl: a good second read replaces the list.
  timeutil::advance(5);
  ASSERT_EQ(read({.out = R"([{"Username": "bob"}, {"Username": "carol"}])"}).size(), 2u);
  // Measured from the start of the last good read (kT + 5): 30 s still counts, 31 s does not.
  timeutil::advance(30);
  std::vector<pyjson::Json> held = read({.status = 2, .out = list});
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]["username"], "bob");
  // The held list says when it was read: before a session end counted since, say.
  EXPECT_EQ(held[0]["listed_at"], kT + 5);
  EXPECT_NE(panel_log().find("Could not read occtl users -> occtl exited with code 2"),
            std::string::npos);
  timeutil::advance(1);
  EXPECT_TRUE(read({.status = 1}).empty());
  EXPECT_EQ(standins_.calls("occtl").size(), 4u);
}

TEST_F(CiscoSessionsTest, FailedReadsAndOddLists) {
  struct Case {
    testing::Reply reply;
    std::string log;  // "" for no warning
  };
  for (const Case& c : {
           Case{{.status = 1}, "Could not read occtl users -> occtl exited with code 1"},
           Case{{.out = ""}, "Could not read occtl users -> "},
           Case{{.out = "{not json"}, "Could not read occtl users -> "},
           Case{{.out = R"({"Username": "alice"})"}, ""},  // an object's keys name nobody
           Case{{.out = R"("alice")"}, ""},
           Case{{.out = "null"}, ""},
       }) {
    SCOPED_TRACE(c.reply.out);
    reset_cisco_sessions_cache();
    std::filesystem::remove(root_.path("/panel.log"));
    log::setup_panel_log(root_.path("/panel.log"));
    EXPECT_TRUE(read(c.reply).empty());
    if (c.log.empty()) {
      EXPECT_EQ(panel_log(), "");
      // What was read is held as it is: a failure now gives nothing from it.
      EXPECT_TRUE(read({.status = 1}).empty());
    } else {
      EXPECT_NE(panel_log().find(c.log), std::string::npos) << panel_log();
    }
  }
}

TEST_F(CiscoSessionsTest, MissingOcctlIsAFailedRead) {
  std::filesystem::create_directories(root_.path("/empty-bin"));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", root_.path("/empty-bin").c_str(), 1);
  EXPECT_TRUE(get_local_cisco_sessions().empty());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_NE(panel_log().find("Could not read occtl users -> [Errno 2] No such file or directory"),
            std::string::npos)
      << panel_log();
}

}  // namespace
}  // namespace tarvo::l2tp_cisco

// The session end records: the hook as each daemon runs it (the real sh, with the daemon's own
// variables), the reading of its files and nothing else in the folder, and the parser's refusals.
#include "core/session_ends.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "core/session_end_hook.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace session_ends_test {
namespace {

using testing::TempRootTest;

class SessionEndsTest : public TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  // Runs the hook put at `place` with only these variables, as a daemon does.
  void run_hook(const char* place, const std::map<std::string, std::string>& vars) {
    std::vector<std::string> argv = {"env", "-i"};
    for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
    argv.push_back(root_.path(place));
    proc::Result r = proc::run(argv, {.timeout = 10});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  std::string record_text(const std::string& body) {
    return std::string("tarvo-session-end=1\0", 20) + body;
  }
};

TEST_F(SessionEndsTest, EachDaemonsHookLeavesARecordOfItsOwnFigures) {
  for (const char* dir : {"/etc/ocserv", "/etc/openvpn", "/etc/ppp/ip-down.d"})
    std::filesystem::create_directories(root_.path(dir));
  EXPECT_EQ(put_session_end_hooks().size(), 3u);
  EXPECT_EQ(root_.mode(OCSERV_SESSION_END_HOOK), 0755);
  EXPECT_EQ(root_.mode(SESSION_ENDS_DIR), 0700);
  // In place already: nothing is written again.
  EXPECT_TRUE(put_session_end_hooks().empty());

  run_hook(OCSERV_SESSION_END_HOOK, {{"REASON", "disconnect"},
                                     {"USERNAME", "o'q sp\"ace"},
                                     {"IP_REMOTE", "10.10.20.5"},
                                     {"IP_REAL", "10.99.0.2"},
                                     {"ID", "4242"},
                                     {"STATS_BYTES_IN", "123"},
                                     {"STATS_BYTES_OUT", "27577084"},
                                     {"STATS_DURATION", "12"}});
  run_hook(OPENVPN_SESSION_END_HOOK, {{"script_type", "client-disconnect"},
                                      {"common_name", "paul"},
                                      {"ifconfig_pool_remote_ip", "10.8.0.2"},
                                      {"trusted_ip", "10.99.0.2"},
                                      {"trusted_port", "40000"},
                                      {"bytes_received", "5"},
                                      {"bytes_sent", "7"},
                                      {"time_unix", "1700000000"}});
  run_hook(PPP_SESSION_END_HOOK, {{"PEERNAME", "آرش"},
                                  {"IFNAME", "ppp0"},
                                  {"IPREMOTE", "10.10.10.9"},
                                  {"BYTES_RCVD", "11"},
                                  {"BYTES_SENT", "22"},
                                  {"CONNECT_TIME", "30"}});
  // A connect, or a call that is no daemon's, leaves nothing.
  run_hook(OCSERV_SESSION_END_HOOK, {{"REASON", "connect"}, {"USERNAME", "x"}});
  run_hook(OPENVPN_SESSION_END_HOOK, {});

  std::vector<SessionEnd> ends = read_session_ends();
  ASSERT_EQ(ends.size(), 3u);
  std::map<std::string, SessionEnd> by_proto;
  for (const SessionEnd& end : ends) by_proto[end.proto] = end;
  const SessionEnd& cisco = by_proto.at("cisco");
  EXPECT_EQ(cisco.user, "o'q sp\"ace");
  EXPECT_EQ(cisco.v_ip, "10.10.20.5");
  EXPECT_EQ(cisco.sid, "4242");
  EXPECT_EQ(cisco.rx, 123);
  EXPECT_EQ(cisco.tx, 27577084);
  ASSERT_TRUE(cisco.start);
  EXPECT_EQ(*cisco.start, cisco.end - 12);
  const SessionEnd& openvpn = by_proto.at("openvpn");
  EXPECT_EQ(openvpn.user, "paul");
  EXPECT_EQ(openvpn.real_port, "40000");
  EXPECT_EQ(openvpn.start, 1700000000.0);
  EXPECT_EQ(by_proto.at("l2tp").user, "آرش");
  EXPECT_EQ(by_proto.at("l2tp").iface, "ppp0");
  EXPECT_EQ(by_proto.at("l2tp").tx, 22);

  std::vector<std::string> ids;
  for (const SessionEnd& end : ends) ids.push_back(end.id);
  remove_session_ends(ids);
  EXPECT_TRUE(read_session_ends().empty());
}

TEST_F(SessionEndsTest, WhatIsNoRecordIsToldOnceAndMovedAside) {
  const std::string dir = SESSION_ENDS_DIR;
  const std::string aside = session_ends_refused_dir();
  const std::string good = record_text(std::string("proto=cisco\0user=a\0tx=5\0end=100", 32));
  root_.write(dir + "/100.1", good);
  root_.write("/elsewhere", good);
  // A link (to a record outside), a FIFO, a folder, an oversized file, a name that is no id, a
  // text that is no record and counts past range or below zero: all moved aside, named once. A
  // record still being written is left.
  ::symlink(root_.path("/elsewhere").c_str(), root_.path(dir + "/100.2").c_str());
  ASSERT_EQ(::mkfifo(root_.path(dir + "/100.3").c_str(), 0600), 0);
  std::filesystem::create_directories(root_.path(dir + "/100.4"));
  root_.write(dir + "/100.5", good + std::string(SESSION_END_MAX_BYTES, 'x'));
  root_.write(dir + "/notes.txt", good);
  root_.write(dir + "/.100.6", good);
  root_.write(dir + "/100.7", "junk");
  using namespace std::string_literals;
  root_.write(dir + "/100.8", record_text("proto=cisco\0user=a\0rx=99999999999999999999\0end=1"s));
  root_.write(dir + "/100.9", record_text("proto=cisco\0user=a\0tx=-5\0end=1"s));
  const std::vector<std::string> refused = {"100.2",     "100.3", "100.4", "100.5",
                                            "notes.txt", "100.7", "100.8", "100.9"};
  for (int reading = 0; reading < 3; ++reading) {
    std::vector<SessionEnd> ends = read_session_ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].id, "100.1");
    EXPECT_EQ(ends[0].tx, 5);
  }
  EXPECT_EQ(root_.mode(aside), 0700);
  const std::string logged = root_.read("/panel.log");
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(root_.path(dir + "/" + name))));
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(root_.path(aside + "/" + name))));
    const std::string line = "Session end record " + name + " moved to " + aside;
    ASSERT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;
  }
  EXPECT_TRUE(root_.exists(dir + "/.100.6"));
  EXPECT_TRUE(root_.exists("/elsewhere"));
  // Removal takes ids only.
  remove_session_ends({"100.1", "../elsewhere"});
  EXPECT_FALSE(root_.exists(dir + "/100.1"));
  EXPECT_TRUE(root_.exists("/elsewhere"));
}

// A link put where what is no record goes is not followed: nothing is moved into the folder it
// points at, what is no record stays where it is, and one line names the folder and why.
TEST_F(SessionEndsTest, AFolderAsideThatIsALinkIsNotFollowed) {
  const std::string dir = SESSION_ENDS_DIR;
  const std::string aside = session_ends_refused_dir();
  root_.write(dir + "/100.7", "junk");
  root_.write(dir + "/notes.txt", "x");
  std::filesystem::create_directories(root_.path("/srv/elsewhere"));
  std::filesystem::create_symlink(root_.path("/srv/elsewhere"), root_.path(aside));
  for (int reading = 0; reading < 3; ++reading) EXPECT_TRUE(read_session_ends().empty());
  EXPECT_TRUE(std::filesystem::is_empty(root_.path("/srv/elsewhere")));
  EXPECT_TRUE(root_.exists(dir + "/100.7"));
  EXPECT_TRUE(root_.exists(dir + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.path(aside)));
  const std::string logged = root_.read("/panel.log");
  const std::string line = "Session end entries that are no record stay where they are: " + aside +
                           " cannot take them: " + aside +
                           " is a symbolic link, which is not followed";
  ASSERT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;
  EXPECT_EQ(logged.find("moved to"), std::string::npos) << logged;
  // The panel's own folder in its place takes them.
  std::filesystem::remove(root_.path(aside));
  EXPECT_TRUE(read_session_ends().empty());
  EXPECT_TRUE(root_.exists(aside + "/100.7"));
  EXPECT_EQ(root_.mode(aside), 0700);
}

// The records' folder itself as a link to another folder: what stands behind it is neither read,
// moved aside nor removed, the hook writes nothing through it, and one line names the folder for
// each step that stopped.
TEST_F(SessionEndsTest, ARecordsFolderThatIsALinkIsNotFollowed) {
  using namespace std::string_literals;
  const std::string dir = SESSION_ENDS_DIR;
  const std::string behind = "/srv/elsewhere";
  root_.write(behind + "/100.1", record_text("proto=cisco\0user=a\0tx=5\0end=100"s));
  root_.write(behind + "/notes.txt", "x");
  std::filesystem::create_directories(root_.path(paths::parent(dir)));
  std::filesystem::create_symlink(root_.path(behind), root_.path(dir));
  std::filesystem::create_directories(root_.path("/etc/ocserv"));
  put_session_end_hooks();
  for (int reading = 0; reading < 3; ++reading) {
    EXPECT_TRUE(read_session_ends().empty());
    remove_session_ends({"100.1"});
    refuse_session_end("100.1", "not a session that can be counted");
  }
  run_hook(OCSERV_SESSION_END_HOOK,
           {{"REASON", "disconnect"}, {"USERNAME", "b"}, {"STATS_BYTES_OUT", "7"}});
  EXPECT_EQ(files::list_dir(behind).size(), 2u);
  EXPECT_TRUE(root_.exists(behind + "/100.1"));
  EXPECT_TRUE(root_.exists(behind + "/notes.txt"));
  EXPECT_FALSE(root_.exists(session_ends_refused_dir()));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.path(dir)));
  const std::string logged = root_.read("/panel.log");
  for (const char* step : {"read", "removed", "set aside"}) {
    SCOPED_TRACE(step);
    const std::string line = std::string("The session end records are not ") + step + ": " + dir +
                             " is a symbolic link, which is not followed";
    ASSERT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << logged;
  }
  // The panel's own folder in its place is read again.
  std::filesystem::remove(root_.path(dir));
  root_.write(dir + "/100.2", record_text("proto=cisco\0user=a\0tx=5\0end=100"s));
  EXPECT_EQ(read_session_ends().size(), 1u);
}

// Strays by the thousand: each is told once in all, however many readings follow.
TEST_F(SessionEndsTest, ThousandsOfStrayNamesAreEachToldOnce) {
  const std::string dir = SESSION_ENDS_DIR;
  for (int i = 0; i < 3003; ++i) root_.write(dir + "/stray-" + std::to_string(i), "x");
  for (int reading = 0; reading < 4; ++reading) EXPECT_TRUE(read_session_ends().empty());
  const std::string logged = root_.read("/panel.log");
  size_t told = 0;
  for (size_t at = 0; (at = logged.find("Session end record ", at)) != std::string::npos; ++at)
    ++told;
  EXPECT_EQ(told, 3003u);
  EXPECT_TRUE(files::list_dir(dir).empty());
  EXPECT_EQ(files::list_dir(session_ends_refused_dir()).size(), 3003u);
}

// The hook with its records' folder on a full file system (a tiny tmpfs of a mount namespace of
// the test's own): the daemon's disconnect goes on, and no record, no empty file and no
// half-written one is left.
TEST_F(SessionEndsTest, TheHookLeavesNothingWhenTheRecordCannotBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::filesystem::create_directories(root_.path("/etc/ocserv"));
  ASSERT_EQ(put_session_end_hooks().size(), 1u);
  const std::string records = root_.path(SESSION_ENDS_DIR);
  const std::string script = R"(set -e
mount -t tmpfs -o size=4k,mode=0700 tmpfs "$1"
dd if=/dev/zero of="$1/fill" bs=1k 2>/dev/null || true
for i in $(seq 20); do
  env -i REASON=disconnect USERNAME=alice IP_REMOTE=10.10.20.5 IP_REAL=10.99.0.2 ID=$i \
    STATS_BYTES_IN=123 STATS_BYTES_OUT=27577084 STATS_DURATION=12 "$2"
done
ls -A "$1"
)";
  proc::Result r = proc::run({"unshare", "-m", "--propagation", "private", "bash", "-c", script,
                              "bash", records, root_.path(OCSERV_SESSION_END_HOOK)},
                             {.timeout = 60});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.out, "fill\n");
}

// The panel's own record of a WireGuard peer it took off: written whole as a hook writes one,
// named for its end to the nanosecond, each name its own however close two ends fall.
TEST_F(SessionEndsTest, ThePanelsOwnRecordsAreReadBackAsTheyWereWritten) {
  timeutil::use_manual_clock(1710923400.5);
  SessionEnd end;
  end.proto = "wg";
  end.user = "amy";
  end.v_ip = "10.201.0.2/32";
  end.sid = "K=";
  end.iface = "wg1";
  end.rx = 120;
  end.tx = 2500;
  const std::string first = write_session_end(end);
  const std::string second = write_session_end(end);
  timeutil::use_system_clock();
  EXPECT_NE(first, second);
  EXPECT_EQ(root_.mode(std::string(SESSION_ENDS_DIR) + "/" + first), 0600);
  std::vector<SessionEnd> ends = read_session_ends();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].id, first);
  EXPECT_EQ(ends[0].user, "amy");
  EXPECT_EQ(ends[0].sid, "K=");
  EXPECT_EQ(ends[0].iface, "wg1");
  EXPECT_EQ(ends[0].tx, 2500);
  EXPECT_EQ(ends[0].end, 1710923400);
  EXPECT_DOUBLE_EQ(ends[0].ended_at, 1710923400.5);
  EXPECT_EQ(ends[1].id, second);  // oldest first
  EXPECT_EQ(session_end_object(ends[0])["ended_at"], ends[0].ended_at);
}

TEST(SessionEndParse, RefusesWhatIsNoRecord) {
  auto parse = [](std::string_view body) {
    return parse_session_end("1.1", std::string("tarvo-session-end=1\0", 20) + std::string(body));
  };
  using namespace std::string_literals;
  ASSERT_TRUE(parse("proto=openvpn\0user=u\0rx=1\0tx=2\0start=50\0end=100\0extra=z"s));
  EXPECT_EQ(parse("proto=openvpn\0user=u\0start=50\0end=100"s)->start, 50.0);
  EXPECT_EQ(parse("proto=openvpn\0user=u\0duration=30\0end=100"s)->start, 70.0);
  EXPECT_FALSE(parse("proto=openvpn\0user=u\0end=100"s)->start);
  // A WireGuard peer's record names its key and its interface.
  ASSERT_TRUE(parse("proto=wg\0user=u\0sid=K=\0iface=wg2\0rx=1\0tx=2\0end=100"s));
  for (std::string bad :
       {"proto=wg\0user=u\0end=1"s, "proto=wg\0user=u\0sid=K=\0end=1"s,
        "proto=wg\0user=u\0sid=K=\0iface=wg 2\0end=1"s, "proto=cisco\0user= \0end=1"s,
        "proto=cisco\0user=u"s, "proto=cisco\0user=u\0end=0"s,
        "proto=cisco\0user=u\0user=v\0end=1"s, "proto=cisco\0user=u\0rx=-1\0end=1"s,
        "proto=cisco\0user=u\0tx=12345678901234567890\0end=1"s, "proto=cisco\0user=\xff\0end=1"s,
        "proto=cisco\0user=u\0oops\0end=1"s}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
  EXPECT_FALSE(parse_session_end("1.1", "tarvo-session-end=2\0proto=cisco\0user=u\0end=1"s));
  EXPECT_FALSE(session_end_id_valid("1.x"));
  EXPECT_FALSE(session_end_id_valid("../1.1"));
  EXPECT_TRUE(session_end_id_valid("1798883254394499376.11070"));
}

}  // namespace
}  // namespace session_ends_test
}  // namespace tarvo::core

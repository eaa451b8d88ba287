#include "protocols/singbox/sessions.hpp"

#include <gtest/gtest.h>

#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "support/standins.hpp"

namespace tarvo::singbox {
namespace {

using testing::conn;
using testing::inbound;
using testing::kNow;
using testing::snapshot_of;

// "2026-08-09T10:<mm>:<ss>Z" as POSIX seconds.
double at(int minute, int second) {
  // The constant is 10:00:00 of that day, so at(40, 0) equals kNow, and at(m, s) is the same
  // moment as iso(m, s).
  return 1786269600.0 + minute * 60 + second;
}
std::string iso(int minute, int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-08-09T10:%02d:%02dZ", minute, second);
  return buf;
}

// Users per record, in order.
std::vector<std::string> users_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (auto& r : records)
    out.push_back(r["username"].get<std::string>() + "@" + r["session_id"].get<std::string>());
  return out;
}

// The configuration has two inbounds with a single user, where the tag alone identifies the user,
// and one with two users, where it does not.
class SessionsTest : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    cfg_ = testing::config_with({inbound("vless", "solo", {"alice"}),
                                 inbound("vmess", "solo2", {"alice2"}),
                                 inbound("trojan", "shared", {"bob", "carol"})});
    write_config(cfg_);
  }
  // Statistics support with the given counters reply.
  void with_stats(const std::string& reply) {
    for (std::string name : {"tarvo-singbox", "tarvo-singbox-stats"}) {
      standins_.install(name);
      root_.write("/usr/local/bin/" + name,
                  "#!/bin/sh\nexec " + standins_.bin_dir() + "/" + name + " \"$@\"\n", 0755);
    }
    standins_.reply("tarvo-singbox", {.out = "Tags: with_v2ray_api\n"});
    standins_.reply("tarvo-singbox-stats", {.out = reply});
    // The file as the panel saved it on such a build, with its statistics section.
    cfg_["experimental"] = {{"v2ray_api",
                             {{"listen", SINGBOX_V2RAY_API_LISTEN},
                              {"stats",
                               {{"enabled", true},
                                {"users", {"alice", "alice2", "bob", "carol"}},
                                {"inbounds", {"shared", "solo", "solo2"}}}}}}};
    write_config(cfg_);
  }
  Json cfg_;
  tarvo::testing::Standins standins_;
};

TEST_F(SessionsTest, MergesTheConnectionsOfOneUserAndAddress) {
  auto& clash = start_clash("127.0.83.20");
  // Connections 1 to 3 become one alice record: 100 + 200 + 300 uploaded bytes are 600 received by
  // the server, 6000 are sent, and the start is the earliest, 10:39:10 from connection 2. That
  // connection also shows that the attribute outranks the inbound's sole user, alice2. Connections
  // 4 and 5 share an address but stay apart by user. Number 6 names no user on a shared inbound
  // and number 7 has no address, so both are left out.
  clash.set_snapshot(snapshot_of({
      conn("1", "vless/solo", "10.0.0.5", std::nullopt, 100, 1000, iso(39, 30)),
      conn("2", "vmess/solo2", "10.0.0.5", "alice", 200, 2000, iso(39, 10)),
      conn("3", "vless/solo", "10.0.0.5", std::nullopt, 300, 3000, iso(39, 20)),
      conn("4", "vless/solo", "10.0.0.6", std::nullopt, 1, 1, iso(39, 0)),
      conn("5", "vless/solo2", "10.0.0.6", std::nullopt, 1, 1, iso(39, 0)),
      conn("6", "trojan/shared", "10.0.0.7", std::nullopt, 5, 5, iso(39, 0)),
      Json{{"id", "7"}, {"metadata", {{"type", "vless/solo"}}}},  // no address
  }));
  auto records = get_local_singbox_sessions();
  ASSERT_EQ(users_of(records),
            (std::vector<std::string>{"alice@10.0.0.5", "alice@10.0.0.6", "alice2@10.0.0.6"}));
  Json expected = {{"username", "alice"},      {"server_id", "main"}, {"protocol", "SINGBOX"},
                   {"ip", "10.0.0.5"},         {"v_ip", ""},          {"interface", "singbox"},
                   {"bytes_received", 600},    {"bytes_sent", 6000},  {"connected_at", at(39, 10)},
                   {"session_id", "10.0.0.5"}, {"source", "local"},   {"inbound_tag", "solo"},
                   {"is_active", true}};
  EXPECT_EQ(records[0], expected);
}

TEST_F(SessionsTest, WithTheAttributeEveryReportedUserCountsAndSharedOnesAreUsageExempt) {
  with_stats(R"({"users": {"bob": {"uplink": 10, "downlink": 20}}})");
  auto& clash = start_clash("127.0.83.21");
  // The empty attribute of connection 3 falls back to alice, the sole user of its inbound.
  clash.set_snapshot(snapshot_of({
      conn("1", "trojan/shared", "10.0.0.1", "bob"),
      conn("2", "trojan/shared", "10.0.0.2", "carol"),
      conn("3", "vless/solo", "10.0.0.3", ""),
  }));
  EXPECT_EQ(users_of(get_local_singbox_sessions()),
            (std::vector<std::string>{"bob@10.0.0.1", "carol@10.0.0.2", "alice@10.0.0.3"}));
  // The first call only took bob's counters as a baseline. The second adds his counter record, and
  // his connection record is marked usage_exempt.
  timeutil::advance(12);
  auto records = get_local_singbox_sessions();
  ASSERT_EQ(users_of(records), (std::vector<std::string>{"bob@10.0.0.1", "carol@10.0.0.2",
                                                         "alice@10.0.0.3", "bob@shared:shared"}));
  EXPECT_EQ(records[0]["usage_exempt"], true);
  EXPECT_FALSE(records[1].contains("usage_exempt"));  // carol has no counters
  EXPECT_EQ(records[3]["usage_only"], true);          // bob is live: reported though still
}

TEST_F(SessionsTest, WithoutTheAttributeSharedUsersComeFromTheirCountersFirst) {
  auto& clash = start_clash("127.0.83.22");
  clash.set_snapshot(
      snapshot_of({conn("1", "trojan/shared", "10.0.0.1"), conn("2", "vless/solo", "10.0.0.3")}));
  // The snapshot names no users, so nothing on the shared inbound can be tied to bob or carol by
  // connection. The first session call below yields just the counter baseline for bob.
  with_stats(R"({"users": {"bob": {"uplink": 10, "downlink": 20}}})");
  get_local_singbox_sessions();
  timeutil::advance(12);
  // Uplink goes from 10 to 11, which makes bob active. The missing downlink reads as 0, hence
  // bytes_sent 0 below.
  standins_.reply("tarvo-singbox-stats", {.out = R"({"users": {"bob": {"uplink": 11}}})"});
  auto records = get_local_singbox_sessions();
  ASSERT_EQ(users_of(records), (std::vector<std::string>{"bob@shared:shared", "alice@10.0.0.3"}));
  EXPECT_EQ(records[0]["ip"], "10.0.0.1");  // the one address seen on the shared inbound
  EXPECT_EQ(records[0]["bytes_sent"], 0);
}

// The clock starts at 10:40:00. The user is seen at 40:00 and 41:00, is absent at 42:00 and is
// back at 42:30, exactly 90 s after the last sighting, so the start stays 39:50 although newer
// connections report later starts.
TEST_F(SessionsTest, FirstSeenKeepsTheStartUntilNinetySecondsUnseen) {
  auto& clash = start_clash("127.0.83.23");
  clash.set_snapshot(snapshot_of({conn("1", "vless/solo", "10.0.0.5", {}, 0, 0, iso(39, 50))}));
  EXPECT_EQ(get_local_singbox_sessions().at(0)["connected_at"], at(39, 50));
  timeutil::advance(60);
  clash.set_snapshot(snapshot_of({conn("2", "vless/solo", "10.0.0.5", {}, 0, 0, iso(40, 55))}));
  EXPECT_EQ(get_local_singbox_sessions().at(0)["connected_at"], at(39, 50));
  timeutil::advance(60);
  clash.set_snapshot(snapshot_of({}));
  EXPECT_TRUE(get_local_singbox_sessions().empty());  // 60 s unseen: kept
  timeutil::advance(30);                              // back after exactly 90 s
  clash.set_snapshot(snapshot_of({conn("3", "vless/solo", "10.0.0.5", {}, 0, 0, iso(42, 30))}));
  EXPECT_EQ(get_local_singbox_sessions().at(0)["connected_at"], at(39, 50));
  timeutil::advance(3);
  // Nothing started here listens on port 9, so the fetch fails. The last sighting stays at 42:30,
  // and the call at 44:01 is 91 s later and drops the entry. Once the API is back, the
  // connection's own start, 42:30, is reported.
  set_singbox_clash_api_base("http://127.0.83.23:9");  // no snapshot: still pruned
  EXPECT_TRUE(get_local_singbox_sessions().empty());
  timeutil::advance(88);  // 91 s unseen: forgotten
  EXPECT_TRUE(get_local_singbox_sessions().empty());
  set_singbox_clash_api_base(clash.base());
  EXPECT_EQ(get_local_singbox_sessions().at(0)["connected_at"], at(42, 30));
}

// One connection that cannot be read empties the whole list, including the valid connection before
// it. This differs from a connection that merely lacks an address, which is skipped.
TEST_F(SessionsTest, AMalformedConnectionGivesAnEmptyList) {
  auto& clash = start_clash("127.0.83.24");
  Json bad_upload = conn("2", "vless/solo", "10.0.0.6");
  bad_upload["upload"] = "lots";
  clash.set_snapshot(snapshot_of({conn("1", "vless/solo", "10.0.0.5"), bad_upload}));
  EXPECT_TRUE(get_local_singbox_sessions().empty());
  timeutil::advance(3);
  clash.set_snapshot(
      snapshot_of({conn("1", "vless/solo", "10.0.0.5"), Json{{"id", "2"}, {"metadata", nullptr}}}));
  EXPECT_TRUE(get_local_singbox_sessions().empty());
}

TEST_F(SessionsTest, AFailingActivityStepKeepsTheConnectionRecordsOnlyWithTheAttribute) {
  // "many" is no number, so reading bob's counters throws. With the attribute, the records already
  // built from connections survive; without it, the same failure leaves an empty list.
  with_stats(R"({"users": {"bob": {"uplink": "many"}}})");
  auto& clash = start_clash("127.0.83.25");
  clash.set_snapshot(snapshot_of({conn("1", "vless/solo", "10.0.0.5", "alice")}));
  EXPECT_EQ(users_of(get_local_singbox_sessions()), std::vector<std::string>{"alice@10.0.0.5"});
  // The clock step lets the next call work from the new snapshot instead of the cached one.
  timeutil::advance(3);
  clash.set_snapshot(snapshot_of({conn("1", "vless/solo", "10.0.0.5")}));
  EXPECT_TRUE(get_local_singbox_sessions().empty());
}

}  // namespace
}  // namespace tarvo::singbox

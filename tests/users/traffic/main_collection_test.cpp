#include "users/traffic/main_collection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::traffic {
namespace main_collection_test {
namespace {

// Name and source together let one comparison show the order, which items were kept and that the
// source was set.
std::vector<std::string> users_of(const std::vector<SessionPtr>& sessions) {
  std::vector<std::string> out;
  for (const SessionPtr& s : sessions) out.push_back(s->username + "/" + s->source);
  return out;
}

TEST(CollectSessions, ReaderOrderSurvivesFailuresAndBadItems) {
  // The second reader throws and the fourth is empty; neither shifts or loses the results of the
  // others.
  std::vector<SessionReader> readers = {
      [] {
        return std::vector<Json>{Json{{"username", "a1"}}, Json{{"username", "a2"}}};
      },
      []() -> std::vector<Json> { throw std::runtime_error("console gone"); },
      [] {
        // Two of these six items become records. The text, the array, the empty name and the
        // negative counter are dropped one by one, without losing the rest of the reader's list.
        // b1 has its source replaced by "local" but keeps its server_id, and b3's counter is read
        // from text.
        return std::vector<Json>{
            Json("not a map"),
            Json::array({1}),
            Json{{"username", "b1"}, {"source", "node"}, {"server_id", "node_3"}},
            Json{{"username", ""}},
            Json{{"username", "b2"}, {"bytes_sent", -1}},
            Json{{"username", "b3"}, {"bytes_received", "7"}},
        };
      },
      [] { return std::vector<Json>{}; },
      [] {
        return std::vector<Json>{Json{{"username", "c1"}}};
      },
  };
  std::vector<SessionPtr> sessions = collect_sessions(readers);
  EXPECT_EQ(users_of(sessions),
            (std::vector<std::string>{"a1/local", "a2/local", "b1/local", "b3/local", "c1/local"}));
  EXPECT_EQ(sessions[2]->server_id, "node_3");
  EXPECT_EQ(sessions[3]->bytes_received, 7);
}

TEST(CollectSessions, AtMostFourReadersAtOnce) {
  std::atomic<int> running{0}, most{0};
  std::vector<SessionReader> readers;
  for (int i = 0; i < 9; ++i) {
    readers.emplace_back([&] {
      int now = ++running;
      // A failed exchange reloads `seen`, so the loop ends once this count is stored or another
      // thread has stored one at least as high.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The pause makes the readers overlap; if they returned at once, the peak could stay below
      // the bound.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
      return std::vector<Json>{};
    });
  }
  collect_sessions(readers);
  // Equality checks both sides: nine readers never exceed four at once, and they do run side by
  // side.
  EXPECT_EQ(most.load(), 4);
}

TEST(LocalAddresses, ListingLines) {
  const std::string listing =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default\n"
      "    inet 127.0.0.1/8 scope host lo\n"
      "       valid_lft forever preferred_lft forever\n"
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
      "    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\n"
      "    inet 198.51.100.7/32 scope global eth0\n"
      "    inet 192.0.2.10/24 scope global secondary eth0\n"
      "3: wg1: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420\n"
      "    inet 10.201.0.1/24 scope global wg1\n"
      "4: tun0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1500\n"
      "    inet 10.8.0.1/24 scope global tun0\n"
      "5: docker0: <NO-CARRIER>\n    inet 172.17.0.1/16 scope global docker0\n"
      "6: br-1a2b: <UP>\n    inet 172.18.0.1/16 scope global br-1a2b\n"
      "7: veth9@if8: <UP>\n    inet 169.254.3.3/16 scope link veth9\n"
      "8: ppp0: <POINTOPOINT>\n    inet 10.10.0.1 peer 10.10.0.2/32 scope global ppp0\n"
      "    inet\n";
  EXPECT_EQ(parse_local_addresses(listing),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.10", "198.51.100.7", "192.0.2.10",
                                      "10.10.0.1"}));
}

class LocalAddressesTest : public tarvo::testing::TempRootTest {
 protected:
  tarvo::testing::Standins standins_{{"ip"}};
};

TEST_F(LocalAddressesTest, ListedAddressesJoinTheFixedNamesOnce) {
  standins_.reply("ip", {.out = "    inet 192.0.2.10/24 scope global eth0\n"
                                "    inet 192.0.2.10/24 scope global secondary eth0\n"});
  EXPECT_EQ(local_server_addresses(),
            (std::set<std::string>{"0.0.0.0", "127.0.0.1", "192.0.2.10", "localhost"}));
  ASSERT_EQ(standins_.calls("ip").size(), 1u);
  EXPECT_EQ(standins_.calls("ip")[0].line(), "ip -4 addr show");
}

TEST_F(LocalAddressesTest, FailingListingGivesTheFixedNamesOnly) {
  standins_.reply("ip", {.status = 1, .out = "    inet 192.0.2.10/24 scope global eth0\n"});
  EXPECT_EQ(local_server_addresses(), (std::set<std::string>{"0.0.0.0", "127.0.0.1", "localhost"}));
}

}  // namespace
}  // namespace main_collection_test
}  // namespace tarvo::traffic

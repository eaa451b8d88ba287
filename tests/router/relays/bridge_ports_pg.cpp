#include "router/relays/bridge_ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/constants.hpp"
#include "rows.hpp"

namespace tarvo::router {
namespace {

// The cases of this suite bind ports from 28000 up on 127.0.0.1 and run in parallel processes
// (both engines): each holds this lock while it runs.
class PortTestsLock {
 public:
  PortTestsLock()
      : fd_(::open("/tmp/tarvo-relay-bridge-port-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortTestsLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// A socket of another program holding a port while it lives.
class HeldPort {
 public:
  HeldPort(int type, const char* address, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class RoutingRelayBridgePortsTest : public RelayRowsTest {
 protected:
  void SetUp() override {
    RelayRowsTest::SetUp();
    if (IsSkipped()) return;
    relay_ = relay("edge", "10.0.0.5");
    inbound_ = inbound("vless-in");
  }
  void skip_unless_free(int first, int last) {
    for (int port = first; port <= last; ++port) {
      if (!routing_port_is_free(port)) GTEST_SKIP() << "port " << port << " is in use here";
    }
  }
  int next_port() {
    db::UnitOfWork uow(database());
    return routing_relay_next_bridge_port(uow);
  }
  int64_t bridged(int public_port, std::optional<int> bridge_port) {
    return tunnel(relay_, public_port, bridge_port, inbound_);
  }
  int64_t tunnel_count() {
    db::UnitOfWork uow(database());
    return core::routing_relay_tunnels().count(uow);
  }

  PortTestsLock lock_;
  int64_t relay_ = 0, inbound_ = 0;
};

TEST_P(RoutingRelayBridgePortsTest, LowestPortThatNoTunnelHolds) {
  skip_unless_free(28000, 28003);
  EXPECT_EQ(next_port(), 28000);
  bridged(1, 28000);
  bridged(2, 28002);
  bridged(3, std::nullopt);  // reserves nothing
  bridged(4, 0);             // nor does zero
  EXPECT_EQ(next_port(), 28001);
  bridged(5, 28001);
  EXPECT_EQ(next_port(), 28003);
}

TEST_P(RoutingRelayBridgePortsTest, PortsBusyForTcpOrUdpAreSkipped) {
  skip_unless_free(28000, 28001);
  struct Case {
    const char* what;
    int type;
    const char* address;
  } cases[] = {
      {"TCP listener on 127.0.0.1", SOCK_STREAM, "127.0.0.1"},
      {"TCP listener on every address", SOCK_STREAM, "0.0.0.0"},
      {"UDP socket on 127.0.0.1", SOCK_DGRAM, "127.0.0.1"},
      {"UDP socket on every address", SOCK_DGRAM, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    HeldPort held(c.type, c.address, 28000);
    ASSERT_TRUE(held.ok()) << c.what;
    EXPECT_FALSE(routing_port_is_free(28000)) << c.what;
    EXPECT_EQ(next_port(), 28001) << c.what;
  }
  EXPECT_TRUE(routing_port_is_free(28000));
}

TEST_P(RoutingRelayBridgePortsTest, LastPortIsTriedThenTheSearchFails) {
  skip_unless_free(65535, 65535);
  std::vector<core::RoutingRelayTunnel> rows;
  for (int port = ROUTING_RELAY_BRIDGE_PORT_START; port < 65535; ++port) {
    core::RoutingRelayTunnel row;
    row.relay_id = relay_;
    row.public_port = port;
    row.bridge_port = port;
    row.singbox_inbound_id = inbound_;
    rows.push_back(row);
  }
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::routing_relay_tunnels().bulk_insert(uow, rows); }));
  EXPECT_EQ(next_port(), 65535);

  HeldPort held(SOCK_STREAM, "127.0.0.1", 65535);
  ASSERT_TRUE(held.ok());
  const int64_t before = tunnel_count();
  core::RoutingRelayTunnel extra;
  extra.relay_id = relay_;
  extra.public_port = 443;
  extra.singbox_inbound_id = inbound_;
  try {
    routing_relay_add_tunnel(database(), extra);
    ADD_FAILURE() << "a port was found";
  } catch (const NoFreeBridgePort& e) {
    EXPECT_STREQ(e.what(), "No free bridge port available.");
  }
  EXPECT_EQ(tunnel_count(), before);
}

// Additions at the same moment never share a port: the search, the insert and the commit run
// under one lock.
TEST_P(RoutingRelayBridgePortsTest, ConcurrentAdditionsGetDistinctPorts) {
  constexpr int kThreads = 6, kEach = 3;
  skip_unless_free(28000, 28000 + kThreads * kEach - 1);
  std::vector<int> ports(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        core::RoutingRelayTunnel row;
        row.relay_id = relay_;
        row.public_port = 1000 + t * kEach + i;
        row.singbox_inbound_id = inbound_;
        ports[t * kEach + i] = routing_relay_add_tunnel(database(), row);
        EXPECT_EQ(row.bridge_port, ports[t * kEach + i]);
        EXPECT_GT(row.id, 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size());
  EXPECT_EQ(*distinct.begin(), 28000);
  EXPECT_EQ(*distinct.rbegin(), 28000 + kThreads * kEach - 1);
  EXPECT_EQ(tunnel_count(), kThreads * kEach);
}

TARVO_ON_BOTH_ENGINES(RoutingRelayBridgePortsTest);

}  // namespace
}  // namespace tarvo::router

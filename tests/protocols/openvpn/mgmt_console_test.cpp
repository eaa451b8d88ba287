#include "protocols/openvpn/mgmt_console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using testing::client_line;
using testing::FakeConsole;
using testing::status_reply;

class MgmtConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_mgmt_console_state();
    log::setup_panel_log(root_.path("/panel.log"));
    timeutil::use_manual_clock(1734775200.0);
  }
  void TearDown() override {
    timeutil::use_system_clock();
    log::reset_for_tests();
    reset_mgmt_console_state();
    set_local_console_host("127.0.0.1");
  }
  // Local consoles on their own loopback address for this case.
  void use_host(const std::string& host) {
    host_ = host;
    set_local_console_host(host);
  }
  std::unique_ptr<FakeConsole> console(FakeConsole::Script script, int port = 7505) {
    return std::make_unique<FakeConsole>(host_, port, std::move(script));
  }
  std::string panel_log() const { return root_.read("/panel.log"); }

  testing::TempRoot root_;
  std::string host_;
};

TEST_F(MgmtConsoleTest, ReadEndsAtTheEndLineNotAtEndInsideAName) {
  use_host("127.0.90.1");
  std::string head = status_reply({client_line("LEGEND", "203.0.113.5:50111", "10.8.0.2",
                                               "1812345678", "1798765432", "1734771600", 4)});
  // The console sends the list in two pieces; the first ends just after the LEGEND line, and
  // the connection stays open after END.
  std::size_t cut = head.find("LEGEND");
  cut = head.find('\n', cut) + 1;
  auto fake = console([&](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
    peer.send(head.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.send(head.substr(cut));
  });
  EXPECT_EQ(get_status_from_management_port(7505), head);
  EXPECT_EQ(fake->commands(), std::vector<std::string>{"status 2\n"});
  // The same console by address: same text, no warning on either path.
  EXPECT_EQ(get_openvpn_status_output(host_, 7505), head);
  EXPECT_EQ(panel_log(), "");
}

TEST_F(MgmtConsoleTest, ConsoleClosingEarlyGivesWhatArrivedWithUndecodableBytesDropped) {
  use_host("127.0.90.2");
  auto fake = console([](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
    peer.send("CLIENT_LIST,al\xff\xfeice,1.2.3.4:5\r\nCLIENT_LIST,b\xc3");
    peer.close();
  });
  std::string expected = "CLIENT_LIST,alice,1.2.3.4:5\r\nCLIENT_LIST,b";
  EXPECT_EQ(get_status_from_management_port(7505), expected);
  // The partial text was stored like a full reply: it stands in once the console fails.
  fake->set_script(FakeConsole::resetting());
  EXPECT_EQ(get_status_from_management_port(7505), expected);
  // A console that answers nothing after its greeting: "" without a warning, no fallback.
  fake->set_script([](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
    peer.close();
  });
  std::string before = panel_log();
  EXPECT_EQ(get_status_from_management_port(7505), "");
  EXPECT_EQ(panel_log(), before);
}

TEST_F(MgmtConsoleTest, LiveReadFallsBackToItsTextForSixtySeconds) {
  use_host("127.0.90.3");
  std::string text = status_reply({});
  auto fake = console(FakeConsole::replying(text));
  ASSERT_EQ(get_openvpn_status_output(host_, 7505), text);
  fake->set_script(FakeConsole::resetting());  // the console fails every read now
  timeutil::advance(60.0);
  EXPECT_EQ(get_openvpn_status_output(host_, 7505), text);  // exactly 60 s old
  // The local-port read is the same console, lock and entry.
  EXPECT_EQ(get_status_from_management_port(7505), text);
  timeutil::advance(0.001);
  EXPECT_EQ(get_openvpn_status_output(host_, 7505), "");
  EXPECT_EQ(get_status_from_management_port(7505), "");
  std::string log_text = panel_log();
  EXPECT_NE(log_text.find("Could not get status from " + host_ +
                          ":7505 -> [Errno 104] Connection reset by peer"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("Could not connect to local management port 7505: [Errno 104] "
                          "Connection reset by peer"),
            std::string::npos)
      << log_text;
}

TEST_F(MgmtConsoleTest, PortWrapperKeepsItsOwnEntryBesideTheLiveRead) {
  use_host("127.0.90.4");
  std::string text = status_reply({});
  auto fake = console(FakeConsole::replying(text), 7510);
  ASSERT_EQ(get_status_from_management_port_cached(7510), text);
  fake->set_script(FakeConsole::resetting());
  timeutil::advance(60.0);  // the live read's own fallback; the wrapper stores it anew
  EXPECT_EQ(get_status_from_management_port_cached(7510), text);
  timeutil::advance(60.0);  // the live entry is too old now; the wrapper's (60 s) serves
  EXPECT_EQ(get_status_from_management_port(7510), "");
  EXPECT_EQ(get_status_from_management_port_cached(7510), text);
  timeutil::advance(0.5);
  EXPECT_EQ(get_status_from_management_port_cached(7510), "");
}

TEST_F(MgmtConsoleTest, AddressWrapperRestampsTheSharedEntry) {
  use_host("127.0.90.5");
  std::string text = status_reply({});
  auto fake = console(FakeConsole::replying(text));
  ASSERT_EQ(get_openvpn_status_output_cached(host_, 7505), text);
  fake->set_script(FakeConsole::resetting());
  for (int i = 0; i < 3; ++i) {
    timeutil::advance(60.0);
    EXPECT_EQ(get_openvpn_status_output_cached(host_, 7505), text) << i;
  }
  timeutil::advance(60.5);
  EXPECT_EQ(get_openvpn_status_output_cached(host_, 7505), "");
}

// A stopped daemon (a restart under way) refuses the connection: the clients of its last text
// are gone, so no read serves them again, neither then nor after a later failure of another kind.
TEST_F(MgmtConsoleTest, RefusedConsoleServesNoStoredText) {
  use_host("127.0.90.8");
  std::string text = status_reply({client_line("alice", "203.0.113.5:50111", "10.8.0.2",
                                               "1812345678", "1798765432", "1734771600", 4)});
  auto fake = console(FakeConsole::replying(text));
  ASSERT_EQ(get_status_from_management_port_cached(7505), text);
  ASSERT_EQ(get_openvpn_status_output_cached(host_, 7505), text);
  fake.reset();  // nothing listens any more
  timeutil::advance(1.0);
  EXPECT_EQ(get_status_from_management_port(7505), "");
  EXPECT_EQ(get_status_from_management_port_cached(7505), "");
  EXPECT_EQ(get_openvpn_status_output_cached(host_, 7505), "");
  EXPECT_NE(panel_log().find("Could not connect to local management port 7505: [Errno 111] "
                             "Connection refused"),
            std::string::npos);
  fake = console(FakeConsole::resetting());
  EXPECT_EQ(get_status_from_management_port_cached(7505), "");
  EXPECT_EQ(get_openvpn_status_output_cached(host_, 7505), "");
}

TEST_F(MgmtConsoleTest, TimeoutMidReplyDropsThePartialTextAndServesTheStoredOne) {
  use_host("127.0.90.6");
  std::string good = status_reply({});
  auto fake = console(FakeConsole::replying(good));
  ASSERT_EQ(get_status_from_management_port(7505), good);
  fake->set_script([](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
    peer.send("TITLE,OpenVPN\r\nCLIENT_LIST,partial");  // then silence
  });
  EXPECT_EQ(get_status_from_management_port(7505), good);
  EXPECT_NE(panel_log().find("Could not connect to local management port 7505: timed out"),
            std::string::npos);
}

TEST_F(MgmtConsoleTest, OneStatusReadPerConsoleAtATime) {
  use_host("127.0.90.7");
  std::string text = status_reply({});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto fake = console([&](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    peer.read_line();
    released.wait();
    peer.send(text);
  });
  auto first = std::async(std::launch::async, [] { return get_status_from_management_port(7505); });
  while (fake->accepted() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The address form of the same console waits for the first read to end.
  auto second =
      std::async(std::launch::async, [&] { return get_openvpn_status_output(host_, 7505); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(fake->accepted(), 1);
  release.set_value();
  EXPECT_EQ(first.get(), text);
  EXPECT_EQ(second.get(), text);  // a live read of its own
  EXPECT_EQ(fake->accepted(), 2);
}

}  // namespace
}  // namespace tarvo::openvpn

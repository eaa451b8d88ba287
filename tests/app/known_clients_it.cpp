// The real program behind a proxy on this host that names its clients in X-Forwarded-For, on
// SQLite in a root of its own: a user's two apps (neither keeps a cookie) fetch her subscription,
// the second served the reply kept for the first; someone with a valid link of another name
// fetches it from 21 000 /64s of one /48, then puts her name past its ceiling with 29 guesses from
// each of 12 /48s. Both apps still get in from their addresses, and so they do after the program
// is restarted and the guesses come again, while a network that never presented her token is
// refused. A file of the known clients that could not be read at start-up and is removed or
// mended in the run is saved again. Whatever else stands at the paths of the panel's state files
// (a FIFO, a link to /dev/zero), at the start or put there in the run, neither holds the start
// nor the stop: such a file is told unreadable as a damaged one is.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/ip_network.hpp"
#include "base/own_files.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"
#include "panel_root_fixture.hpp"
#include "support/standins.hpp"
#include "users/subscription_token.hpp"
#include "users/token/known_clients.hpp"

namespace tarvo::app {
namespace known_clients_it {
namespace {

constexpr const char* kSecret = "known-clients-secret";
constexpr const char* kApp = "v2rayN/6.42";

class KnownClientsTest : public tarvo::testing::PanelRootTest {
 protected:
  void SetUp() override {
    PanelRootTest::SetUp();
    standins_ = std::make_unique<tarvo::testing::Standins>(tarvo::testing::Standins::host_tools());
    env_["PANEL_CLIENT_ADDRESS_HEADER"] = "X-Forwarded-For";
    root_.write("/root/settings.json", "{}");
    root_.write("/root/.secret_key", kSecret, 0600);
    root_.write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.test 1194\n");
    root_.write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    root_.write("/root/ovpnfiles/bob.ovpn", "client\nremote vpn.example.test 1194\n");
    root_.write("/root/instance/.keep", "");
    db::Options options;
    options.sqlite_path = root_.path("/root/instance/users.db");
    db::Database db(options);
    core::create_all_tables(db);
    db::UnitOfWork uow(db);
    for (const char* name : {"alice", "bob"}) {
      core::User row;
      row.username = name;
      row.token_salt = std::string("salt-") + name;
      row.enable_singbox = true;
      core::users().insert(uow, row);
    }
    uow.commit();
    alice_ = users::generate_obfuscated_token(kSecret, "alice", "salt-alice");
    bob_ = users::generate_obfuscated_token(kSecret, "bob", "salt-bob");
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int get(httpclient::Client& client, const std::string& path, const std::string& address,
          const char* agent = kApp) {
    httpclient::Request request;
    request.url = base() + path;
    request.headers.add("X-Forwarded-For", address);
    request.headers.add("User-Agent", agent);
    return client.send(request).status;
  }
  int subscription(const std::string& address) {
    return get(client_, "/sub/" + alice_ + "/alice", address);
  }
  static std::string slash64(int site, int n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, n);
    return text;
  }
  // 29 wrong tokens from each of 12 /48s numbered from `first_site`: the name's ceiling.
  void guesses(int first_site, const std::string& name = "alice") {
    const std::string& right = name == "alice" ? alice_ : bob_;
    for (int site = first_site; site < first_site + 12; ++site) {
      for (int i = 0; i < 29; ++i) {
        char wrong[8];
        std::snprintf(wrong, sizeof wrong, "%06x", site * 100 + i);
        if (wrong == right) wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
        EXPECT_EQ(get(client_, "/download_ovpn/" + name + "?token=" + std::string(wrong),
                      slash64(site, i)),
                  404);
      }
    }
  }
  void expect_apps_in(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(subscription("198.51.100.20"), 200) << "the first app";
    EXPECT_EQ(subscription("198.51.100.21"), 200) << "the kept reply's app";
    EXPECT_EQ(subscription("2001:db8:aa:1::1"), 403) << "a new network";
  }

  std::unique_ptr<tarvo::testing::Standins> standins_;
  httpclient::Client client_;
  std::string alice_, bob_;
};

TEST_F(KnownClientsTest, AUsersAppsStayKnownThroughAnotherNamesFetchesAndARestart) {
  std::unique_ptr<tarvo::testing::PanelProgram> program = run("first");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  ASSERT_EQ(subscription("198.51.100.20"), 200) << program->logs();
  ASSERT_EQ(subscription("198.51.100.21"), 200);

  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  constexpr int kSenders = 8, kClients = 21000;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      httpclient::Client client;
      for (int i = s; i < kClients; i += kSenders) {
        if (get(client, "/download_ovpn/bob?token=" + bob_, slash64(0x66, i)) != 200) ++refused;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 0);
  guesses(1);
  expect_apps_in("past the ceiling");

  program->stop();
  program = run("second");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  guesses(0x21);
  expect_apps_in("after the restart");
  program->stop();
  EXPECT_EQ(program->err().find("Sanitizer"), std::string::npos) << program->logs();
}

// The file of the known clients cannot be read when the program starts. The apps that fetch in
// that run are kept in memory; the file is removed, or mended to hold a client of bob's, while
// the program runs, and it saves them when it stops: after a restart both apps, and bob's client
// of the mended file, are known past their names' ceilings.
class KnownClientsFileTest : public KnownClientsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KnownClientsFileTest, AnUnreadableFileRemovedOrMendedKeepsTheRunsClients) {
  const bool mend = GetParam();
  root_.write(users::TOKEN_KNOWN_CLIENTS_FILE, "{not json", 0600);
  std::unique_ptr<tarvo::testing::PanelProgram> program = run("first");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  ASSERT_EQ(subscription("198.51.100.20"), 200) << program->logs();
  ASSERT_EQ(subscription("198.51.100.21"), 200);
  if (mend) {
    users::KnownTokenClients names;
    names[crypto::sha256_hex("bob").substr(0, 32)].push_back(
        {ipnet::client_network_text("198.51.100.40"), users::token_proof(kSecret, "bob", bob_),
         timeutil::now()});
    root_.write(users::TOKEN_KNOWN_CLIENTS_FILE,
                users::known_token_clients_text(names, timeutil::now()), 0600);
  } else {
    std::filesystem::remove(root_.path(users::TOKEN_KNOWN_CLIENTS_FILE));
  }
  program->stop();
  EXPECT_NE(root_.read("/root/panel.log")
                .find(mend ? "could not be read was mended, and the clients it holds (1) are "
                             "taken in"
                           : "could not be read was removed"),
            std::string::npos)
      << root_.read("/root/panel.log");

  program = run("second");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  guesses(1);
  expect_apps_in("after the restart");
  if (mend) {
    guesses(0x21, "bob");
    EXPECT_EQ(get(client_, "/download_ovpn/bob?token=" + bob_, "198.51.100.40"), 200);
    // Another address is refused as a wrong token is.
    EXPECT_EQ(get(client_, "/download_ovpn/bob?token=" + bob_, "198.51.100.41"), 404);
  }
  program->stop();
  EXPECT_EQ(program->err().find("Sanitizer"), std::string::npos) << program->logs();
}

// What stands at the state files' paths when the program starts: a FIFO, or a link to /dev/zero,
// at the known clients' path and at other state files. The program listens, tells each file
// unreadable (a read of /dev/zero would never end) and ends on SIGTERM in time.
struct Placed {
  const char* name;
  std::vector<std::pair<const char*, bool>> paths;  // path, true: a FIFO, false: a link to zero
  std::vector<const char*> told;                    // what the outputs and the log then say
};

class StateFilesStandingTest : public KnownClientsTest,
                               public ::testing::WithParamInterface<Placed> {
 protected:
  void put(const char* path, bool fifo) {
    std::filesystem::create_directories(std::filesystem::path(root_.path(path)).parent_path());
    std::filesystem::remove(root_.path(path));
    if (fifo) {
      ASSERT_EQ(::mkfifo(root_.path(path).c_str(), 0600), 0) << path;
    } else {
      std::filesystem::create_symlink("/dev/zero", root_.path(path));
    }
  }
  // SIGTERM, and the program's end within 30 s: its wait status.
  void stop_in_time(tarvo::testing::PanelProgram& program) {
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    std::optional<int> status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM\n" << program.logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << program.logs();
  }
  std::string told() { return root_.read("/root/panel.log") + program_out_; }
  std::string program_out_;
};

TEST_P(StateFilesStandingTest, NeitherHoldsTheStartNorTheStop) {
  const Placed& placed = GetParam();
  for (const auto& [path, fifo] : placed.paths) put(path, fifo);
  std::unique_ptr<tarvo::testing::PanelProgram> program = run("first");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  EXPECT_EQ(get(client_, "/api/v1/status", "198.51.100.20"), 200) << program->logs();
  EXPECT_EQ(subscription("198.51.100.20"), 200) << program->logs();
  stop_in_time(*program);
  program_out_ = program->out();
  for (const char* line : placed.told) EXPECT_NE(told().find(line), std::string::npos) << line;
  // What stood at the stores' paths is left as it was: an unreadable store is never saved over.
  for (const auto& [path, fifo] : placed.paths) {
    if (std::string_view(path) != users::TOKEN_KNOWN_CLIENTS_FILE) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(root_.path(path).c_str(), &st), 0) << path;
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << path;
  }
  EXPECT_EQ(program->err().find("Sanitizer"), std::string::npos) << program->logs();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StateFilesStandingTest,
    ::testing::Values(
        Placed{"fifos",
               {{users::TOKEN_KNOWN_CLIENTS_FILE, true},
                {"/root/instance/traffic_state.json", true},
                {"/root/instance/crl_behind_nodes.json", true}},
               {"The known token clients of /root/instance/token_known_clients.json could not be "
                "read (/root/instance/token_known_clients.json is a FIFO, not a regular file)",
                "⚠️ Could not load traffic state, starting fresh."}},
        Placed{"links_to_zero",
               {{users::TOKEN_KNOWN_CLIENTS_FILE, false},
                {"/root/instance/node_traffic.json", false},
                {"/root/instance/traffic_reading.json", false}},
               {"The known token clients of /root/instance/token_known_clients.json could not be "
                "read (/root/instance/token_known_clients.json is a symbolic link, which is not "
                "followed)",
                "⚠️ Could not load node traffic state, starting fresh."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO put at the known clients' path while the program runs. Put in the place of a file that
// was read, it is saved over at the stop with the clients an app's fetch added; put in the place
// of one that could not be read, which each save looks at again, it is left as it is. Either
// way the program ends on SIGTERM in time.
TEST_F(StateFilesStandingTest, AFifoPutThereInTheRunHoldsNoSaveAndNoStop) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "after a damaged file" : "after a good one");
    std::filesystem::remove(root_.path("/root/panel.log"));
    std::filesystem::remove(root_.path(users::TOKEN_KNOWN_CLIENTS_FILE));
    if (damaged) root_.write(users::TOKEN_KNOWN_CLIENTS_FILE, "{not json", 0600);
    std::unique_ptr<tarvo::testing::PanelProgram> program = run(damaged ? "damaged" : "good");
    ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
    put(users::TOKEN_KNOWN_CLIENTS_FILE, true);
    ASSERT_EQ(subscription("198.51.100.20"), 200) << program->logs();
    stop_in_time(*program);
    if (damaged) {
      struct stat st {};
      ASSERT_EQ(::lstat(root_.path(users::TOKEN_KNOWN_CLIENTS_FILE).c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      continue;
    }
    std::optional<std::string> saved = files::read_own(users::TOKEN_KNOWN_CLIENTS_FILE);
    ASSERT_TRUE(saved);
    EXPECT_EQ(users::parse_known_token_clients(*saved, timeutil::now()).size(), 1u) << *saved;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, KnownClientsFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mended" : "removed"; });

}  // namespace
}  // namespace known_clients_it
}  // namespace tarvo::app

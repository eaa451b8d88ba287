// The real tarvocore program killed with SIGKILL in the middle of a bulk creation over the REST
// API, with the real client script against a throw-away PKI, then started again: the second
// start undoes what the killed creations left, so no valid certificate is left without its user.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "support/eventually.hpp"
#include "support/panel_program.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "users/cert_batch_revoke.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::app {
namespace bulk_kill_it {
namespace {

using namespace std::chrono_literals;

// SetUp writes this key into settings.json and the test sends it as X-API-KEY, so both must use
// the same constant.
constexpr const char* kApiKey = "bulk-kill-key";

// Both program runs share one root_ and one port_, so the second run finds the database, PKI index
// and journal exactly as the killed run left them.
class BulkKillTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    if (!testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    port_ = testing::free_port();
    ASSERT_GT(port_, 0);
    standins_ = std::make_unique<testing::Standins>(testing::Standins::host_tools());
    ASSERT_NO_FATAL_FAILURE(testing::make_openvpn_server(root_));
    root_.write("/root/settings.json",
                std::string(R"({"api_keys": [{"key": ")") + kApiKey + R"(", "is_active": true}]})");
  }

  // Runs are labelled by how many came before: run0, then run1. The vector holds pointers, so the
  // reference returned for the first run stays valid when the second is added.
  testing::PanelProgram& start() {
    programs_.push_back(std::make_unique<testing::PanelProgram>(
        root_, port_, "run" + std::to_string(programs_.size()),
        std::map<std::string, std::string>{
            {"TARVO_INSTALL_FILE", testing::loopback_install_file(root_, TARVOCORE_PROGRAM)}},
        std::vector<std::string>{}, TARVOCORE_PROGRAM));
    testing::PanelProgram& p = *programs_.back();
    // An ASSERT needs a void function, so a failed start is only recorded here and the test checks
    // running() itself.
    EXPECT_TRUE(p.wait_serving(port_)) << p.logs();
    return p;
  }

  // The common names of the certificates the index holds as valid.
  std::set<std::string> valid_names() {
    std::set<std::string> out;
    std::stringstream index(root_.read(std::string(testing::kPkiDir) + "/index.txt"));
    for (std::string line; std::getline(index, line);) {
      // Only lines with status V count. The subject is the last tab-separated field, hence the
      // search from the right below.
      if (!line.starts_with("V\t")) continue;
      if (auto name = users::index_common_name(line.substr(line.rfind('\t') + 1))) {
        out.insert(*name);
      }
    }
    return out;
  }

  int port_ = -1;
  std::unique_ptr<testing::Standins> standins_;
  std::vector<std::unique_ptr<testing::PanelProgram>> programs_;
};

TEST_F(BulkKillTest, NoCertificateStaysValidWithoutItsUser) {
  testing::PanelProgram& first = start();
  ASSERT_TRUE(first.running());
  // The request is sent and never read: the program dies while it works on it.
  int fd = testing::connect_to(port_);
  ASSERT_GE(fd, 0);
  // Far more users than the 12 valid certificates awaited below, so that the kill lands while
  // creations are still under way.
  const std::string body = R"({"bulk_count": 300, "bulk_prefix": "kb"})";
  const std::string request =
      "POST /api/v1/users HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " + std::string(kApiKey) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(testing::eventually([&] { return valid_names().size() >= 12; }, 240s))
      << first.logs();
  // SIGKILL cannot be caught, so the program gets no chance to clean up. The socket stays open
  // until it has exited, so it never sees the client leave.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait_exit(30s));
  ::close(fd);
  // Must be read between the two runs: the second start is expected to empty this journal to [].
  const std::string journal = root_.read("/root/instance/creations_under_way.json");
  std::vector<std::string> in_flight;
  for (const auto& name : pyjson::loads(journal)) in_flight.push_back(name);
  EXPECT_FALSE(in_flight.empty()) << journal;

  testing::PanelProgram& second = start();
  ASSERT_TRUE(second.running());
  // Stopped before the comparison, so the program no longer changes the database, index or log
  // while they are read.
  second.stop();
  EXPECT_EQ(root_.read("/root/instance/creations_under_way.json"), "[]");

  db::Options options;
  options.sqlite_path = root_.path("/root/instance/users.db");
  db::Database db(options);
  db::UnitOfWork uow(db);
  std::set<std::string> rows;
  for (const core::User& user : core::users().select(uow, "", {})) rows.insert(user.username);
  const std::set<std::string> valid = valid_names();
  // Without this, an empty database beside an empty index would pass the loop below.
  EXPECT_FALSE(rows.empty());
  for (const std::string& name : valid) EXPECT_TRUE(rows.contains(name)) << name;
  const std::string log = root_.read("/root/panel.log");
  for (const std::string& name : in_flight) {
    // A journalled name that has its row counts as created, so no undo line is expected for it.
    if (rows.contains(name)) continue;
    EXPECT_NE(log.find("Interrupted creation of " + name + " undone: "), std::string::npos)
        << name << "\n"
        << log;
    EXPECT_FALSE(root_.exists("/root/ovpnfiles/" + name + ".ovpn")) << name;
    EXPECT_FALSE(root_.exists("/root/" + name + ".ovpn")) << name;
  }
}

}  // namespace
}  // namespace bulk_kill_it
}  // namespace tarvo::app

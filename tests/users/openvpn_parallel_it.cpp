// New OpenVPN clients made at the same time through the panel's path: the keys and requests are
// made outside PROVISION_LOCK, and the PKI that comes out is the one easy-rsa keeps (every
// certificate verifies, one index line and one serial each).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.hpp"
#include "support/tools.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::users {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::kPkiDir;

class OpenvpnParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root_));
  }
  std::string pki(const std::string& rest) { return root_.path(std::string(kPkiDir) + rest); }
  // The tab-separated fields of each index.txt line.
  std::vector<std::vector<std::string>> index_lines() {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(root_.read(std::string(kPkiDir) + "/index.txt"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
      lines.push_back(fields);
    }
    return lines;
  }
  bool verifies(const std::string& name) {
    return tarvo::testing::tool_output({"openssl", "verify", "-purpose", "sslclient", "-CAfile",
                                        pki("/ca.crt"), pki("/issued/" + name + ".crt")})
        .has_value();
  }

  tarvo::testing::TempRoot root_;
};

TEST_F(OpenvpnParallelTest, ClientsMadeAtOnceAllVerifyWithOneIndexLineAndSerialEach) {
  constexpr int kClients = 12;
  std::vector<proc::Result> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&results, i] {
      results[i] = add_openvpn_client(openvpn_client_files("p" + std::to_string(i)));
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> names, serials;
  for (const auto& fields : index_lines()) {
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], "V");
    EXPECT_TRUE(names.insert(fields[5]).second) << fields[5];
    EXPECT_TRUE(serials.insert(fields[3]).second) << fields[3];
    EXPECT_TRUE(fs::exists(pki("/certs_by_serial/" + fields[3] + ".pem"))) << fields[3];
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    std::string name = "p" + std::to_string(i);
    ASSERT_TRUE(results[i].ok()) << name << ": " << results[i].err << results[i].error;
    EXPECT_TRUE(names.count("/CN=" + name)) << name;
    EXPECT_TRUE(verifies(name)) << name;
    EXPECT_NE(root_.read("/root/" + name + ".ovpn")
                  .find(root_.read(std::string(kPkiDir) + "/private/" + name + ".key")),
              std::string::npos);
  }
  // Nothing waits or is left over from the runs.
  EXPECT_TRUE(fs::is_empty(pki("/.pending/ready")));
  EXPECT_TRUE(fs::is_empty(pki("/.pending/work")));
}

TEST_F(OpenvpnParallelTest, TheKeyAndRequestAreMadeWhileTheLockIsHeld) {
  std::unique_lock lock(provision_lock());
  proc::Result result;
  std::thread adder([&] { result = add_openvpn_client(openvpn_client_files("held")); });
  const std::string waiting = pki("/.pending/ready/held/held.req");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(waiting) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool made_under_lock = fs::exists(waiting);
  // Not signed while the lock is held.
  EXPECT_FALSE(fs::exists(pki("/issued/held.crt")));
  lock.unlock();
  adder.join();
  EXPECT_TRUE(made_under_lock);
  ASSERT_TRUE(result.ok()) << result.err;
  EXPECT_TRUE(verifies("held"));
}

TEST_F(OpenvpnParallelTest, StepsRunApart) {
  const std::string script = root_.path("/root/openvpn.sh");
  auto run = [&](const std::string& step, const std::string& name) {
    return run_openvpn_client_script({script, step, name}, 60);
  };
  // Signing with no request waiting fails and leaves the PKI alone.
  std::string index = root_.read(std::string(kPkiDir) + "/index.txt");
  proc::Result none = run("--signclient", "solo");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no certificate request of solo"), std::string::npos) << none.err;
  EXPECT_EQ(root_.read(std::string(kPkiDir) + "/index.txt"), index);
  // A second request of the name replaces the first; the key signed is the one that waited.
  ASSERT_TRUE(run("--newrequest", "solo").ok());
  ASSERT_TRUE(run("--newrequest", "solo").ok());
  std::string key = root_.read(std::string(kPkiDir) + "/.pending/ready/solo/solo.key");
  proc::Result signed_ = run("--signclient", "solo");
  ASSERT_TRUE(signed_.ok()) << signed_.err;
  EXPECT_EQ(root_.read(std::string(kPkiDir) + "/private/solo.key"), key);
  EXPECT_EQ(
      tarvo::testing::tool_output(
          {"openssl", "x509", "-noout", "-pubkey", "-in", pki("/issued/solo.crt")}),
      tarvo::testing::tool_output({"openssl", "pkey", "-pubout", "-in", pki("/private/solo.key")}));
  EXPECT_TRUE(verifies("solo"));
  // A client that exists already gets no new request.
  proc::Result again = run("--newrequest", "solo");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_FALSE(fs::exists(pki("/.pending/ready/solo")));
}

}  // namespace
}  // namespace tarvo::users

// The Cisco session reader against a real ocserv with a real openconnect client logged in, in
// network and mount namespaces of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::l2tp_cisco {
namespace {

using namespace std::chrono_literals;

// Returns why the test cannot run here, or "" when it can.
std::string skip_reason() {
  if (::geteuid() != 0) return "needs root for network and mount namespaces";
  for (const char* tool : {"ocserv", "occtl", "openconnect", "unshare", "nsenter", "ip"})
    if (!proc::on_path(tool)) return std::string(tool) + " is not installed";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  // Being root is not enough in some containers, so the namespaces are tried out with a command
  // that does nothing.
  if (!proc::run({"unshare", "-n", "-m", "true"}, {.timeout = 10}).ok())
    return "this machine cannot make network and mount namespaces (unshare -n -m)";
  return "";
}

// SetUp writes a certificate, a password file and a configuration into one folder, then starts the
// script that runs under unshare on a thread. TearDown has it stop through a file and puts the
// environment back. PATH and the socket variable belong to the whole process, so nothing else may
// depend on them meanwhile.
class OcservSessions : public testing::TempRootTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but TearDown still runs and must cope with a fixture that is
    // only partly set up.
    if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    timeutil::set_process_timezone();
    // A list held from an earlier test could otherwise stand in for a failed reading of this
    // server.
    reset_cisco_sessions_cache();
    dir_ = root_.path("/srv/ocserv");
    std::filesystem::create_directories(dir_);
    ::chmod(root_.dir().c_str(), 0755);  // ocserv's workers run as nobody
    ASSERT_TRUE(proc::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "2", "-subj",
                           "/CN=vpn.test"},
                          {.timeout = 60})
                    .ok());
    proc::Result hash = proc::run({"openssl", "passwd", "-5", "-stdin"},
                                  {.input = std::string("secret\n"), .timeout = 10});
    ASSERT_TRUE(hash.ok());
    // The output of openssl brings its own line end, which closes the entry.
    root_.write("/srv/ocserv/passwd", "carol:*:" + hash.out);
    // The ports are those of a separate network namespace and do not clash with the machine's. The
    // control socket is a file in dir_, so occtl reaches it by path from outside that network
    // namespace.
    root_.write("/srv/ocserv/ocserv.conf",
                "auth = \"plain[passwd=" + dir_ +
                    "/passwd]\"\n"
                    "tcp-port = 4443\nudp-port = 4443\n"
                    "run-as-user = nobody\nrun-as-group = nogroup\n"
                    "socket-file = " +
                    dir_ +
                    "/ocserv.sock\n"
                    "occtl-socket-file = " +
                    dir_ +
                    "/occtl.sock\n"
                    "use-occtl = true\n"
                    "pid-file = " +
                    dir_ +
                    "/ocserv.pid\n"
                    "server-cert = " +
                    dir_ + "/cert.pem\nserver-key = " + dir_ +
                    "/key.pem\n"
                    "isolate-workers = false\nmax-clients = 16\nkeepalive = 32400\ndpd = 90\n"
                    "try-mtu-discovery = false\ndevice = vpns\n"
                    "ipv4-network = 192.168.100.0\nipv4-netmask = 255.255.255.0\n");
    // occtl as the reader runs it, pointed at this server's control socket.
    root_.write("/srv/bin/occtl",
                "#!/bin/sh\nexec /usr/bin/occtl -s \"$OCSERV_TEST_SOCKET\" \"$@\"\n", 0755);
    // Kept for TearDown. The script above starts occtl by its full path, because its own folder
    // comes first in PATH and the bare name would find the script again.
    path_ = std::getenv("PATH");
    ::setenv("PATH", (root_.path("/srv/bin") + ":" + path_).c_str(), 1);
    ::setenv("OCSERV_TEST_SOCKET", (dir_ + "/occtl.sock").c_str(), 1);
    // run returns when the command has ended, so it needs a thread while the test polls. Its
    // result is dropped; a failed start shows as a session that does not appear, with the logs
    // printed.
    runner_ = std::thread([this] {
      proc::run(
          {"unshare", "-n", "-m", "--propagation", "private", "bash",
           std::string(TARVO_SOURCE_DIR) + "/tests/protocols/l2tp_cisco/ocserv/connect.sh", dir_},
          {.timeout = 90});
    });
  }
  void TearDown() override {
    // Not joinable means that SetUp ended before it started the thread. Otherwise the thread must
    // be joined before the fixture goes, as destroying a joinable std::thread ends the process.
    // The environment is changed back after the join, since setenv may not race with a thread that
    // reads it.
    if (runner_.joinable()) {
      // Written before the join, which could otherwise last until the 90 s limit of run.
      root_.write("/srv/ocserv/stop", "");
      runner_.join();
      ::setenv("PATH", path_.c_str(), 1);
      ::unsetenv("OCSERV_TEST_SOCKET");
    }
    reset_cisco_sessions_cache();
  }
  std::string log(const char* name) const { return root_.read("/srv/ocserv/" + std::string(name)); }

  std::string dir_, path_;
  std::thread runner_;
};

TEST_F(OcservSessions, ALoggedInClientIsReadWithItsAddressAndStart) {
  // Taken before the client can be listed, as the lower bound for its start.
  const double before = timeutil::now();
  std::vector<pyjson::Json> sessions;
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        // While the client logs in, ocserv lists it as "(none)" with no address yet.
        sessions = get_local_cisco_sessions();
        return sessions.size() == 1 && sessions[0]["username"] == "carol";
      },
      45s))
      << log("ocserv.log") << log("client.log");
  ASSERT_EQ(sessions.size(), 1u);
  const pyjson::Json& s = sessions[0];
  EXPECT_EQ(s["username"], "carol");
  EXPECT_EQ(s["ip"], "10.99.0.2");
  // An address may be null in a record, and get<std::string>() would throw on that, so the type is
  // asserted first.
  ASSERT_TRUE(s["v_ip"].is_string()) << pyjson::dumps(s);
  EXPECT_TRUE(s["v_ip"].get<std::string>().starts_with("192.168.100.")) << pyjson::dumps(s);
  // ocserv prints the start to the minute, with the time since: the second of the log-in, the
  // same at the next reading.
  const double at = s["connected_at"].get<double>();
  EXPECT_LE(at, timeutil::now());
  // Starts are whole seconds, so the bound is rounded down and given one second of slack for clock
  // readings on either side of a tick: 1000.7 allows 999.
  EXPECT_GE(at, std::floor(before) - 1);
  // A second run of occtl must give exactly the same start, although the time since has moved on.
  EXPECT_EQ(get_local_cisco_sessions().at(0)["connected_at"], at);
  EXPECT_TRUE(s["session_id"].is_number_integer());
  EXPECT_GE(s["bytes_sent"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace tarvo::l2tp_cisco

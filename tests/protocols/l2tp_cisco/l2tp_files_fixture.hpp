#pragma once
// A temporary root planted with what the L2TP readers look at: ppp interfaces with their
// counters under /sys/class/net, pppd pid files in /var/run, process entries in /proc and the
// active-users file; the panel log in the root.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "support/temp_root.hpp"

namespace tarvo::l2tp_cisco::testing_support {

// 2024-03-20 12:00:00 in Tehran.
inline constexpr double kT = 1710923400;

class L2tpFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(kT);
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    timeutil::use_system_clock();
  }

  // An interface with its byte counters ("" leaves the counter file out).
  void iface(const std::string& name, const std::string& rx = "0\n",
             const std::string& tx = "0\n") const {
    std::string dir = "/sys/class/net/" + name;
    std::filesystem::create_directories(root_.path(dir));
    if (!rx.empty()) root_.write(dir + "/statistics/rx_bytes", rx);
    if (!tx.empty()) root_.write(dir + "/statistics/tx_bytes", tx);
  }
  void remove_iface(const std::string& name) const {
    std::filesystem::remove_all(root_.path("/sys/class/net/" + name));
  }
  // pppd's pid file of an interface, with its modification time.
  void pid_file(const std::string& iface, const std::string& text,
                double mtime = 1700000000) const {
    std::string path = "/var/run/" + iface + ".pid";
    root_.write(path, text);
    set_mtime(path, mtime);
  }
  void set_mtime(const std::string& system_path, double mtime) const {
    timespec t{static_cast<time_t>(mtime), static_cast<long>((mtime - std::floor(mtime)) * 1e9)};
    timespec times[2] = {t, t};
    ::utimensat(AT_FDCWD, root_.path(system_path).c_str(), times, 0);
  }
  // A live process, with a command line when one is given.
  void process(int pid, const std::string& cmdline = "") const {
    std::filesystem::create_directories(root_.path("/proc/" + std::to_string(pid)));
    if (!cmdline.empty()) root_.write("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
  }
  void end_process(int pid) const {
    std::filesystem::remove_all(root_.path("/proc/" + std::to_string(pid)));
  }
  void active_users(const std::string& text) const { root_.write(ACTIVE_L2TP_USERS_PATH, text); }
  std::string active_users() const { return root_.read(ACTIVE_L2TP_USERS_PATH); }
  std::string panel_log() const { return root_.read("/panel.log"); }

  tarvo::testing::TempRoot root_;
};

}  // namespace tarvo::l2tp_cisco::testing_support

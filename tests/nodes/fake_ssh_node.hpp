#pragma once
// A node reached over "SSH" for tests: an sshpass stand-in that records its command line and
// password, then runs the script it gets on standard input with bash (as "bash -s" would on the
// node), its WireGuard folder moved into a folder of the test. The node's own `wg` and `ip` are the
// recording stand-ins of the Standins given, so the scripts' markers and file effects run for real
// while nothing touches the host's interfaces.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/standins.hpp"

namespace tarvo::testing {

class FakeSshNode {
 public:
  // `dir` holds the node's files ("<dir>/etc/wireguard") and the stand-in's state.
  FakeSshNode(Standins& standins, std::string dir) : dir_(std::move(dir)) {
    bin_ = dir_ + "/sshbin";
    ::mkdir(dir_.c_str(), 0700);
    ::mkdir(bin_.c_str(), 0700);
    std::ofstream(bin_ + "/sshpass")
        << "#!/bin/bash\n"
           "printf '%s\\n' \"$*\" >> '"
        << dir_
        << "/ssh_calls'\n"
           "printf '%s\\n' \"${SSHPASS-<unset>}\" >> '"
        << dir_
        << "/ssh_passwords'\n"
           "if [ -f '"
        << dir_ << "/ssh_exit' ]; then cat >/dev/null; exit \"$(cat '" << dir_
        << "/ssh_exit')\"; fi\n"
           // The script runs from a file: the stand-ins read their standard input to its end.
           "sed 's#^D=/etc/wireguard$#D="
        << dir_ << "/etc/wireguard#' > '" << dir_
        << "/script'\n"
           "PATH='"
        << standins.bin_dir() << "':/usr/bin:/bin bash '" << dir_ << "/script' </dev/null\n";
    ::chmod((bin_ + "/sshpass").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeSshNode() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeSshNode(const FakeSshNode&) = delete;
  FakeSshNode& operator=(const FakeSshNode&) = delete;

  // The node's path of a file in its WireGuard folder.
  std::string wg(const std::string& name) const { return dir_ + "/etc/wireguard/" + name; }
  // Every SSH command line so far, and the password each one had in SSHPASS.
  std::vector<std::string> calls() const { return lines(dir_ + "/ssh_calls"); }
  std::vector<std::string> passwords() const { return lines(dir_ + "/ssh_passwords"); }
  // Every following connection ends with this status before running anything (255: refused).
  void fail_with(int status) const { std::ofstream(dir_ + "/ssh_exit") << status; }
  void reachable() const { ::unlink((dir_ + "/ssh_exit").c_str()); }

 private:
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_, bin_, old_path_;
};

}  // namespace tarvo::testing

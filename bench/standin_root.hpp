#pragma once
// A throw-away TARVO_ROOT for the benchmarks that delete users: its instance folder, and
// stand-ins that exit 0 first on PATH for the tools that would change the host and for occtl,
// kill and wg, which end sessions.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/paths.hpp"

namespace bench {

inline void write_script(const std::string& bin, const std::string& name, const std::string& body) {
  const std::string path = bin + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "#!/bin/sh\n%s", body.c_str());
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// "<temp>/<stem>-XXXXXX", made the root; its path.
inline std::string make_standin_root(const std::string& stem) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  tarvo::paths::set_root(dir);
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  fs::create_directories(tarvo::paths::real("/root/instance"));
  for (const char* tool : {"systemctl", "iptables", "ip", "wg-quick", "sshpass", "ufw", "sysctl",
                           "netfilter-persistent", "occtl", "kill", "wg"}) {
    write_script(bin, tool, "exit 0\n");
  }
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  return dir;
}

}  // namespace bench

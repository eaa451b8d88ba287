// One writer's pass over the main server's sing-box configuration with 10 000 users across 6
// inbounds: load (with the panel sections and the statistics lists), change one user's entry,
// save atomically. The statistics API is reported as supported, so every pass also rebuilds the
// sorted user and inbound lists.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"

namespace {

using tarvo::pyjson::Json;
namespace sb = tarvo::singbox;

constexpr int kUsers = 10000;
const char* const kTypes[] = {"vless", "vmess", "trojan", "shadowsocks", "hysteria2", "vless"};

std::string make_root() {
  std::string dir = (std::filesystem::temp_directory_path() / "tarvo-sb-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  tarvo::paths::set_root(dir);
  tarvo::files::ensure_dir("/root", 0700);
  tarvo::files::ensure_dir("/etc/tarvo-singbox");
  tarvo::files::ensure_dir("/usr/local/bin");
  tarvo::files::replace(sb::SINGBOX_STATS_CLIENT_PATH, "#!/bin/sh\n", 0755);
  tarvo::files::replace(sb::SINGBOX_BINARY_PATH, "#!/bin/sh\necho 'Tags: with_v2ray_api'\n", 0755);
  Json config = sb::singbox_default_config();
  for (int i = 0; i < 6; ++i) {
    std::string type = kTypes[i];
    Json inbound = {{"type", type},
                    {"tag", type + "-" + std::to_string(i)},
                    {"listen", "::"},
                    {"listen_port", 443 + i},
                    {"users", Json::array()}};
    for (int u = i; u < kUsers; u += 6) {
      Json entry = {{"name", "user" + std::to_string(u)}};
      if (type == "vless" || type == "vmess") {
        entry["uuid"] = "4b5b3c1e-1b1a-4c8e-9d1e-" + std::to_string(100000000000 + u);
        if (type == "vless") entry["flow"] = "xtls-rprx-vision";
      } else {
        entry["password"] = "pw-" + std::to_string(u) + "-abcdefghijklmnop";
      }
      inbound["users"].push_back(std::move(entry));
    }
    config["inbounds"].push_back(std::move(inbound));
  }
  sb::singbox_save_config(config);
  return dir;
}

void BM_LoadChangeSave(benchmark::State& state) {
  std::string dir = make_root();
  int pass = 0;
  for (auto _ : state) {
    std::lock_guard lock(sb::singbox_local_db_lock());
    Json config = sb::singbox_load_config();
    Json& users = config["inbounds"][2]["users"];
    users[static_cast<size_t>(pass % 100)]["password"] = "changed-" + std::to_string(pass);
    ++pass;
    sb::singbox_save_config(config);
  }
  state.counters["bytes"] =
      static_cast<double>(std::filesystem::file_size(tarvo::paths::real(sb::SINGBOX_CONFIG_PATH)));
  tarvo::paths::set_root("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadChangeSave)->Unit(benchmark::kMillisecond);

}  // namespace

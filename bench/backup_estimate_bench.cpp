// The size estimate of a backup's paths over 100 000 files: 10 000 client profiles in
// root/ovpnfiles, 60 000 files in 600 folders under etc/openvpn, 30 000 under etc/wireguard,
// with a link to a folder and a dangling link among them. The disk check of every backup and
// the manual backup's progress bar take it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/archive.hpp"
#include "backup/checks.hpp"
#include "base/paths.hpp"

namespace {
namespace fs = std::filesystem;

struct Tree {
  std::string dir;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-estimate-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto fill = [&](const std::string& folder, int count) {
      fs::create_directories(dir + "/" + folder);
      for (int i = 0; i < count; ++i) {
        std::ofstream(dir + "/" + folder + "/f" + std::to_string(i)) << "client profile " << i;
      }
    };
    fill("root/ovpnfiles", 10000);
    for (int d = 0; d < 600; ++d) fill("etc/openvpn/server/ccd" + std::to_string(d), 100);
    for (int d = 0; d < 300; ++d) fill("etc/wireguard/peers" + std::to_string(d), 100);
    fs::create_directory_symlink(dir + "/etc/openvpn", dir + "/etc/wireguard/openvpn-link");
    fs::create_symlink(dir + "/nowhere", dir + "/etc/wireguard/dangling");
    tarvo::paths::set_root(dir);
  }
  ~Tree() {
    tarvo::paths::set_root("");
    fs::remove_all(dir);
  }
};

void BM_EstimateBackupPaths(benchmark::State& state) {
  static Tree tree;
  std::vector<std::string> paths = tarvo::backup::existing_backup_paths();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::backup::estimate_paths_size_bytes(paths));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_EstimateBackupPaths)->Unit(benchmark::kMillisecond);

}  // namespace

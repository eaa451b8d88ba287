// The settings document behind a chain of two links of root's, against a plain file: what a
// request's look costs (a snapshot in a read scope, as the request threads take it), and what a
// read of the file costs once it changed (every hop walked and checked, then the file read).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/own_files.hpp"
#include "core/settings.hpp"
#include "support/temp_root.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempRoot;

// A settings document of some size, plain or behind settings.json -> links/hop.json -> safe/s.json.
void put_settings(const TempRoot& root, bool chained) {
  std::string document = "{\"panel_title\": \"bench\"";
  for (int i = 0; i < 200; ++i)
    document += ", \"member" + std::to_string(i) + "\": " + std::to_string(i);
  document += "}";
  if (!chained) {
    root.write(tarvo::core::SETTINGS_FILE, document, 0600);
    return;
  }
  root.write("/etc/safe/s.json", document, 0600);
  fs::create_directories(root.path("/etc/links"));
  fs::create_symlink(root.path("/etc/safe/s.json"), root.path("/etc/links/hop.json"));
  fs::create_symlink(root.path("/etc/links/hop.json"), root.path(tarvo::core::SETTINGS_FILE));
}

void BM_RequestLook(benchmark::State& state) {
  TempRoot root;
  put_settings(root, state.range(0) != 0);
  tarvo::core::load_settings_checked();
  tarvo::core::SettingsReadScope scope;
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::core::settings_snapshot());
}
BENCHMARK(BM_RequestLook)->ArgName("chained")->Arg(0)->Arg(1);

void BM_ReadAfterAChange(benchmark::State& state) {
  TempRoot root;
  put_settings(root, state.range(0) != 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvo::files::read_own_or_root_link(tarvo::core::SETTINGS_FILE));
}
BENCHMARK(BM_ReadAfterAChange)->ArgName("chained")->Arg(0)->Arg(1);

}  // namespace

// The start-up repair of 20 000 stored client profiles (about 5 KB each, like a profile with its
// inline certificates): once when every profile needs its lines (the first start after they were
// written without them; each one rewritten in place and fsynced), and once when all are already
// repaired (every later start: each profile read and compared).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "protocols/openvpn/paths.hpp"
#include "protocols/openvpn/profile_repair.hpp"

namespace {

namespace ov = tarvo::openvpn;

constexpr int kProfiles = 20000;

std::string profile_text() {
  std::string text = "client\ndev tun\nproto udp\nremote 203.0.113.5 1194\nnobind\n<ca>\n";
  for (int i = 0; i < 70; ++i) text += std::string(64, 'A') + "\n";
  text += "</ca>\nsetenv FRIENDLY_NAME \"old\"\n";
  return text;
}

class Root {
 public:
  Root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovpn-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    tarvo::paths::set_root(dir_);
    tarvo::files::ensure_dir(ov::OVPN_FILES_DIR, 0700);
  }
  ~Root() {
    tarvo::paths::set_root("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void seed(const std::string& text) const {
    std::string folder = tarvo::paths::real(ov::OVPN_FILES_DIR);
    for (int i = 0; i < kProfiles; ++i) {
      std::ofstream(folder + "/user" + std::to_string(i) + ".ovpn", std::ios::trunc) << text;
    }
  }

 private:
  std::string dir_;
};

void BM_RepairAllProfiles(benchmark::State& state) {
  Root root;
  const std::string text = profile_text();
  for (auto _ : state) {
    state.PauseTiming();
    root.seed(text);
    state.ResumeTiming();
    ov::batch_fix_existing_ovpn_files();
  }
}
BENCHMARK(BM_RepairAllProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RepairAlreadyRepairedProfiles(benchmark::State& state) {
  Root root;
  root.seed(profile_text());
  ov::batch_fix_existing_ovpn_files();
  for (auto _ : state) ov::batch_fix_existing_ovpn_files();
}
BENCHMARK(BM_RepairAlreadyRepairedProfiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

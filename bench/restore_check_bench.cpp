// The reading of an uploaded backup before a restore: a 100 MB database of text lines (about
// 44 MB gzip-compressed) with the panel's settings, read through by the restore check beside one
// plain `tar -tzf` of the same archive, which is what reading the file once costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/restore/extract.hpp"
#include "base/proc.hpp"

namespace {
namespace fs = std::filesystem;

struct Upload {
  std::string dir, archive;
  Upload() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-restore-check-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::create_directories(dir + "/src/root/instance");
    std::mt19937 random(1);
    std::vector<std::string> words(5000);
    for (std::string& word : words) {
      for (int i = 0; i < 8; ++i) word += "abcdefghij0123456789"[random() % 20];
    }
    std::ofstream db(dir + "/src/root/instance/users.db");
    for (int i = 0; i < 6000000; ++i) db << words[random() % words.size()] << ' ' << i << '\n';
    db.close();
    std::ofstream(dir + "/src/root/settings.json") << "{}";
    archive = dir + "/upload.tar.gz";
    if (!tarvo::proc::run({"tar", "-czf", archive, "-C", dir + "/src", "root"}, {.timeout = 600})
             .ok()) {
      std::abort();
    }
  }
  ~Upload() { fs::remove_all(dir); }
};

Upload& upload() {
  static Upload made;
  return made;
}

void BM_OneTarListing(benchmark::State& state) {
  upload();  // made before the timed loop
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::proc::run({"tar", "-tzf", upload().archive}).out);
  }
}
BENCHMARK(BM_OneTarListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreCheckReading(benchmark::State& state) {
  upload();
  for (auto _ : state) {
    tarvo::backup::ArchiveReading reading = tarvo::backup::read_backup_archive(upload().archive);
    if (tarvo::backup::peek_backup_db_engine(reading.names) != "sqlite") std::abort();
  }
}
BENCHMARK(BM_RestoreCheckReading)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The reading of an uploaded backup before a restore: a 100 MB database of text lines (about
// 44 MB gzip-compressed) with the panel's settings, read through by the restore check beside one
// plain `tar -tzf` of the same archive, which is what reading the file once costs; and the check
// of two 46 MB archives that unpack to 10 GiB (one member of 10 GiB, and 160 members of 64 MiB),
// alone and four at once, beside the whole reading of their listings that the check did before
// it stopped at what a backup may unpack to.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/archive.hpp"
#include "backup/restore/check.hpp"
#include "backup/restore/extract.hpp"
#include "backup/restore/ustar_header.hpp"
#include "base/proc.hpp"

namespace {
namespace fs = std::filesystem;

std::string temp_folder(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Upload {
  std::string dir, archive;
  Upload() {
    dir = temp_folder("tarvo-restore-check");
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

// One gzip member of `data`.
std::string gzip_member(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ustar header of a regular file.
std::string tar_header(const std::string& name, std::uint64_t size) {
  return tarvo::testing::ustar_header(name, '0', "", size);
}

constexpr std::uint64_t kChunk = 64ull << 20;
constexpr int kChunks = 160;  // 10 GiB

// A 46 MB archive of 10 GiB: chunks of 64 MiB that compress about 230 to 1, as gzip members one
// after the other (which gzip reads as one stream), in one member or in 160.
struct Bomb {
  std::string dir, archive;
  explicit Bomb(bool one_member) {
    dir = temp_folder("tarvo-restore-bomb");
    std::string chunk(kChunk, '\0');
    std::mt19937 random(2);
    for (std::uint64_t at = 0; at < kChunk; at += 65536) {
      for (int i = 0; i < 180; ++i) chunk[at + i] = static_cast<char>(random());
    }
    const std::string packed = gzip_member(chunk);
    archive = dir + "/bomb.tar.gz";
    std::ofstream out(archive, std::ios::binary);
    if (one_member) out << gzip_member(tar_header("root/zeros", kChunk * kChunks));
    for (int i = 0; i < kChunks; ++i) {
      if (!one_member) out << gzip_member(tar_header("root/part" + std::to_string(i), kChunk));
      out << packed;
    }
    out << gzip_member(tar_header("root/instance/users.db", 0) + std::string(1024, '\0'));
  }
  ~Bomb() { fs::remove_all(dir); }
};

Bomb& bomb(bool one_member) {
  static Bomb one(true), many(false);
  return one_member ? one : many;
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

// Each bomb once, alone and four at once (a figure of four is the wall time over 4).
void bomb_runs(benchmark::internal::Benchmark* runs) {
  runs->Arg(1)->Arg(160)->Threads(1)->Threads(4)->Iterations(1);
  runs->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The check of the bomb, refused; each thread with a folder of its own.
void BM_RestoreCheckOfABomb(benchmark::State& state) {
  const bool one_member = state.range(0) == 1;
  const std::string archive = bomb(one_member).archive;
  const std::string work = temp_folder("tarvo-restore-check-work");
  for (auto _ : state) {
    try {
      tarvo::backup::check_backup_archive(archive, work, "", "");
      std::abort();
    } catch (const tarvo::backup::BackupCheckRefused&) {
    }
  }
  fs::remove_all(work);
  state.SetLabel(one_member ? "one member" : "160 members");
}
BENCHMARK(BM_RestoreCheckOfABomb)->Apply(bomb_runs);

// What the check read of the bomb before: both listings through to the end.
void BM_WholeReadingOfABomb(benchmark::State& state) {
  const bool one_member = state.range(0) == 1;
  const std::string archive = bomb(one_member).archive;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::backup::read_backup_archive(archive).listing.total_bytes);
  }
  state.SetLabel(one_member ? "one member" : "160 members");
}
BENCHMARK(BM_WholeReadingOfABomb)->Apply(bomb_runs);

}  // namespace

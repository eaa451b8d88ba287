// A 200 MiB backup sent to a loopback Bot API in parts, and its five parts merged again: the
// wall time of each and the growth of this process's peak RSS during each (VmHWM, reset before
// the step, less VmRSS before it). The fake Bot API runs in a child process of its own, so
// that the bodies it receives do not count. Goals: send under 3 s, merge under 2 s, each below
// 64 MiB of peak RSS growth.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "backup/merge.hpp"
#include "backup/progress_records.hpp"
#include "backup/telegram_delivery.hpp"
#include "base/proc.hpp"
#include "proc_status.hpp"
#include "support/fake_bot_api.hpp"
#include "support/temp_root.hpp"

using namespace tarvo;

namespace {

constexpr std::uint64_t kFileBytes = 200ull << 20;
constexpr std::size_t kChunk = 1 << 20;

// Runs `step`; its seconds and peak RSS growth in MiB.
template <class Step>
std::pair<double, double> measure(Step&& step) {
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = bench::status_kib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  step();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, (bench::status_kib("VmHWM:") - before) / 1024.0};
}

// The fake Bot API in a child process: its base address; the child ends when `stop` closes.
std::string start_bot_api(int& stop_fd, pid_t& child) {
  int address_pipe[2];
  int stop_pipe[2];
  if (::pipe(address_pipe) != 0 || ::pipe(stop_pipe) != 0) std::exit(1);
  child = ::fork();
  if (child == 0) {
    ::close(address_pipe[0]);
    ::close(stop_pipe[1]);
    tarvo::testing::FakeBotApi bot("127.1.12.30", /*keep_documents=*/false);
    std::string base = bot.base() + "\n";
    if (::write(address_pipe[1], base.data(), base.size()) < 0) std::_Exit(1);
    char byte;
    while (::read(stop_pipe[0], &byte, 1) > 0) {
    }
    bot.stop();
    std::_Exit(0);
  }
  ::close(address_pipe[1]);
  ::close(stop_pipe[0]);
  stop_fd = stop_pipe[1];
  std::string base;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') base += c;
  ::close(address_pipe[0]);
  return base;
}

}  // namespace

int main() {
  int stop_fd = -1;
  pid_t child = 0;
  std::string base = start_bot_api(stop_fd, child);
  ::setenv("TARVO_TELEGRAM_API_BASE", base.c_str(), 1);

  tarvo::testing::TempRoot root;
  root.write("/root/settings.json", "{}");
  std::string file = root.path("/root/backups/bench.tar.gz");
  root.write("/root/backups/bench.tar.gz", "");
  // A real gzip-compressed tar at the start (what the merge's test reads), random bytes after it.
  root.write("/in/a.txt", "bench");
  std::string head = root.path("/head.tar.gz");
  proc::run({"tar", "-czf", head, "-C", root.path("/in"), "a.txt"});
  {
    std::mt19937_64 random(7);
    std::string chunk(kChunk, '\0');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string start = root.read("/head.tar.gz");
    out.write(start.data(), static_cast<std::streamsize>(start.size()));
    for (std::uint64_t written = start.size(); written < kFileBytes; written += kChunk) {
      for (char& c : chunk) c = static_cast<char>(random());
      out.write(chunk.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(kChunk, kFileBytes - written)));
    }
  }

  int parts = 0;
  auto [send_seconds, send_mib] = measure([&] {
    parts = backup::send_split_files_to_telegram(file, "7:bench", "1", "bench.tar.gz", {},
                                                 "http://127.0.0.1:8090/margebacktel");
  });
  std::printf("send 200 MiB in %d parts: %.3f s, peak RSS growth %.1f MiB\n", parts, send_seconds,
              send_mib);

  // The parts as the upload layer hands them over: spooled to temporary files.
  http::Files files;
  {
    std::ifstream in(file, std::ios::binary);
    const std::uint64_t part_size = (kFileBytes + parts - 1) / parts;
    std::string chunk(kChunk, '\0');
    for (int i = 1; i <= parts; ++i) {
      http::UploadedFile upload;
      upload.name = "files";
      upload.filename = "bench.tar.gz.part" + std::to_string(i);
      upload.data = http::Spool(512000, root.path("/tmp"));
      for (std::uint64_t left = part_size; left > 0 && in;) {
        in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, kChunk)));
        upload.data.append(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
        left -= static_cast<std::uint64_t>(in.gcount());
      }
      files.add("files", std::move(upload));
    }
  }
  std::pair<int, pyjson::Json> merged;
  auto [merge_seconds, merge_mib] =
      measure([&] { merged = backup::merge_uploaded_parts(files, "http://127.0.0.1:8090"); });
  std::printf("merge %d parts of 200 MiB: %.3f s, peak RSS growth %.1f MiB (reply %d: %s)\n", parts,
              merge_seconds, merge_mib, merged.first,
              merged.second.value("message", std::string("accepted")).c_str());

  ::close(stop_fd);
  ::waitpid(child, nullptr, 0);
  return 0;
}

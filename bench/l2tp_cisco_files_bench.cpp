// Flushing one collector of 1 000 recorded credential changes into a 20 000-line chap-secrets
// and a 20 000-line ocpasswd: one locked rewrite per file. The Cisco figure includes hashing
// every added or updated password (SHA-512 crypt, 5000 rounds); the hashing and the rewrite
// alone are measured apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "credential_files_root.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/file_op_flush.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace {

namespace lc = tarvo::l2tp_cisco;

constexpr int kLines = 20000;
constexpr int kChanges = 1000;

std::string user(int i) {
  return "user" + std::to_string(i);
}

std::string secrets_text() {
  std::string text = lc::L2TP_CHAP_SECRETS_HEADER;
  for (int i = 0; i < kLines; ++i)
    text += "\"" + user(i) + "\" l2tpd \"pw" + std::to_string(i) + "\" *\n";
  return text;
}

std::string ocpasswd_text() {
  // One real hash repeated: the rewrite only looks at the user field.
  const std::string hash = lc::ocpasswd_hash("bench");
  std::string text;
  for (int i = 0; i < kLines; ++i) text += user(i) + ":*:" + hash + "\n";
  return text;
}

// 1 000 changes, each with a password (re-enabling users): updates of existing users spread
// over the file and new users, half each. With `passwords` false they carry none (the Cisco
// writer then only drops the users' lines), which leaves the rewrite without hashing.
void record(lc::FileOpMap& map, bool passwords = true) {
  for (int k = 0; k < kChanges; ++k) {
    std::optional<std::string> password;
    if (passwords) password = "new" + std::to_string(k);
    if (k % 2 == 0) {
      map.record(user(k * 19), {"update", password});
    } else {
      map.record("fresh" + std::to_string(k), {"add", password});
    }
  }
}

void BM_L2tpFlush(benchmark::State& state) {
  tarvo::bench::CredentialFilesRoot root("l2tp-bench");
  const std::string original = secrets_text();
  for (auto _ : state) {
    state.PauseTiming();
    tarvo::files::replace(lc::L2TP_CHAP_SECRETS_PATH, original, 0600);
    state.ResumeTiming();
    lc::FileOpCollector collector;
    record(collector.l2tp);
    if (!lc::flush_file_op_collector(collector).empty()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_L2tpFlush)->Unit(benchmark::kMillisecond);

void BM_CiscoFlush(benchmark::State& state) {
  tarvo::bench::CredentialFilesRoot root("l2tp-bench");
  const std::string original = ocpasswd_text();
  for (auto _ : state) {
    state.PauseTiming();
    tarvo::files::replace(lc::CISCO_OCPASSWD_PATH, original, 0600);
    state.ResumeTiming();
    lc::FileOpCollector collector;
    record(collector.cisco);
    if (!lc::flush_file_op_collector(collector).empty()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_CiscoFlush)->Unit(benchmark::kMillisecond);

// The same flush with nothing to hash: the rewrite of the file alone.
void BM_CiscoFlushRewriteOnly(benchmark::State& state) {
  tarvo::bench::CredentialFilesRoot root("l2tp-bench");
  const std::string original = ocpasswd_text();
  for (auto _ : state) {
    state.PauseTiming();
    tarvo::files::replace(lc::CISCO_OCPASSWD_PATH, original, 0600);
    state.ResumeTiming();
    lc::FileOpCollector collector;
    record(collector.cisco, false);
    if (!lc::flush_file_op_collector(collector).empty()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_CiscoFlushRewriteOnly)->Unit(benchmark::kMillisecond);

// The hashing part of BM_CiscoFlush: one SHA-512 crypt per change.
void BM_CiscoHashing(benchmark::State& state) {
  for (auto _ : state) {
    for (int k = 0; k < kChanges; ++k)
      benchmark::DoNotOptimize(lc::ocpasswd_hash("new" + std::to_string(k)));
  }
}
BENCHMARK(BM_CiscoHashing)->Unit(benchmark::kMillisecond);

}  // namespace

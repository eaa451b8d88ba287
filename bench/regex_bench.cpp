// The regular expression helpers on the request path: full matches of names and keys, a match
// from the start, a search over a short line and the one-call full match that compiles its
// pattern, over valid text (the common case) and over a name of bytes that are not UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "base/regex.hpp"

namespace {

using tarvo::regex::Regex;

const Regex& safe_name() {
  static const Regex re(R"([A-Za-z0-9._-]{1,64})");
  return re;
}

void BM_FullmatchSafeName(benchmark::State& state) {
  const std::string name = "alice.smith_2024";
  for (auto _ : state) benchmark::DoNotOptimize(safe_name().fullmatch(name));
}
BENCHMARK(BM_FullmatchSafeName);

void BM_FullmatchRefusedName(benchmark::State& state) {
  const std::string name = "alice smith";
  for (auto _ : state) benchmark::DoNotOptimize(safe_name().fullmatch(name));
}
BENCHMARK(BM_FullmatchRefusedName);

void BM_FullmatchNameOfBadBytes(benchmark::State& state) {
  const std::string name = "ev9\xff\xfe\xc0\xaf";
  for (auto _ : state) benchmark::DoNotOptimize(safe_name().fullmatch(name));
}
BENCHMARK(BM_FullmatchNameOfBadBytes);

void BM_FullmatchUnicodeWords(benchmark::State& state) {
  static const Regex re(R"([\w.-]+)");
  const std::string name = "\u0645\u0647\u0631\u0646\u0627\u0632-2024";
  for (auto _ : state) benchmark::DoNotOptimize(re.fullmatch(name));
}
BENCHMARK(BM_FullmatchUnicodeWords);

void BM_FullmatchToken(benchmark::State& state) {
  static const Regex re(R"([A-Za-z0-9_-]{20,128})");
  const std::string token(64, 'k');
  for (auto _ : state) benchmark::DoNotOptimize(re.fullmatch(token));
}
BENCHMARK(BM_FullmatchToken);

void BM_MatchDate(benchmark::State& state) {
  static const Regex re(R"(^(\d{4})-(\d{1,2})-(\d{1,2}))");
  const std::string text = "2024-03-20 12:00:00.250000";
  for (auto _ : state) benchmark::DoNotOptimize(re.match(text));
}
BENCHMARK(BM_MatchDate);

void BM_SearchLine(benchmark::State& state) {
  static const Regex re(R"(remote\s+(\S+)\s+(\d+))");
  const std::string line = "client\ndev tun\nproto udp\nremote 203.0.113.7 1194\nnobind\n";
  for (auto _ : state) benchmark::DoNotOptimize(re.search(line));
}
BENCHMARK(BM_SearchLine);

void BM_FullmatchOneCall(benchmark::State& state) {
  const std::string name = "alice.smith_2024";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::regex::fullmatch(R"([A-Za-z0-9._-]{1,64})", name));
  }
}
BENCHMARK(BM_FullmatchOneCall);

}  // namespace

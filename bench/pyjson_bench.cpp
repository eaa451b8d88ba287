// Writing and reading a peers store of 10 000 entries, the largest JSON file the panel keeps.
#include <benchmark/benchmark.h>

#include <string>

#include "base/pyjson.hpp"

namespace {

using tarvo::pyjson::Json;

Json peers_store(int entries) {
  const std::string key44 = "q8Xb0mJ0Bv2R1uF6f5nVqXz8mB2e3QkqgkYt2nK5OXg=";
  Json store = Json::object();
  for (int i = 0; i < entries; ++i) {
    std::string tail = std::to_string(i);
    std::string key = key44.substr(0, key44.size() - 1 - tail.size());
    key.append(tail).append("=");
    std::string private_key = key;
    private_key[0] = 'p';
    std::string preshared_key = key;
    preshared_key[0] = 's';
    std::string address = "10.8.";
    address.append(std::to_string(i / 250)).append(".").append(std::to_string(i % 250 + 2));
    address.append("/32");
    std::string name = "user";
    name.append(tail);
    store[name] = {
        {"public_key", key},   {"private_key", private_key}, {"preshared_key", preshared_key},
        {"address", address},  {"enabled", i % 3 != 0},      {"created_at", "2024-03-20 12:00:00"},
        {"rx", 123456789 + i}, {"tx", 987654321 + i},        {"ratio", 0.25 + i % 7},
    };
  }
  return store;
}

void BM_DumpPeers(benchmark::State& state) {
  Json store = peers_store(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tarvo::pyjson::dumps(store);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DumpPeers)->Unit(benchmark::kMillisecond);

void BM_DumpPeersIndented(benchmark::State& state) {
  Json store = peers_store(10000);
  for (auto _ : state) {
    std::string text = tarvo::pyjson::dumps(store, {.indent = 4});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DumpPeersIndented)->Unit(benchmark::kMillisecond);

void BM_ParsePeers(benchmark::State& state) {
  std::string text = tarvo::pyjson::dumps(peers_store(10000));
  for (auto _ : state) {
    Json store = tarvo::pyjson::loads(text);
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePeers)->Unit(benchmark::kMillisecond);

}  // namespace

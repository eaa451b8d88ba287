// Writing and reading the panel's JSON files: a peers store of 10 000 entries, the wg1 peers store
// of 20 000 users (the largest file the panel keeps) and a settings-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "base/pyjson.hpp"
#include "wg1_store.hpp"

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

void BM_ParseWg1Store(benchmark::State& state) {
  std::string text = tarvo::pyjson::dumps(bench::wg1_store(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Json store = tarvo::pyjson::loads(text);
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseWg1Store)->Arg(20000)->Unit(benchmark::kMillisecond);

// A settings file: a few dozen members of every kind, some nested, written indented.
Json settings_document() {
  Json doc = Json::object();
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    doc["server_name_" + n] = "node-" + n + ".example.test";
    doc["port_" + n] = 1194 + i;
    doc["enabled_" + n] = i % 2 == 0;
    doc["ratio_" + n] = 0.5 + i;
  }
  doc["telegram"] = {{"bot_token", "123456:ABCdefGhIJKlmNoPQRsTUVwxyZ"},
                     {"chat_ids", {11111111, 22222222, 33333333}},
                     {"interval_hours", 6},
                     {"message", "Привет — backup of %s at %s"}};
  doc["dns"] = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  doc["limits"] = {{"max_users", 5000}, {"traffic_gb", 1.5e3}, {"note", nullptr}};
  return doc;
}

void BM_ParseSettings(benchmark::State& state) {
  std::string text = tarvo::pyjson::dumps(settings_document(), {.indent = 4});
  for (auto _ : state) {
    Json doc = tarvo::pyjson::loads(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

// The user lists' per-record values: the subscription URL and the usage bar of 10 000 user
// records from one snapshot (the figure to beat is 15 ms for the whole list).
#include <benchmark/benchmark.h>

#include "base/pyjson.hpp"
#include "users/smart_sub_url.hpp"
#include "users/usage_bar.hpp"
#include "web/template_globals.hpp"

namespace {

using namespace tarvo;
using pyjson::Json;

Json records(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    Json r = {{"username", "user" + std::to_string(i)},
              {"token_salt", i % 3 ? Json("s" + std::to_string(i)) : Json()},
              {"sub_admin_id", i % 4 ? Json(i % 20 + 1) : Json()},
              {"data_limit", i % 5 ? Json(10 + i % 90) : Json()},
              {"data_limit_unit", i % 2 ? "GB" : "MB"},
              {"total_traffic", static_cast<int64_t>(i) * 7340033}};
    out.push_back(std::move(r));
  }
  return out;
}

users::SubUrlSnapshot bench_snapshot() {
  users::SubUrlSnapshot snapshot;
  snapshot.secret_key = "bench-secret";
  snapshot.request_host = "panel.example:8090";
  snapshot.protocol = "https";
  snapshot.main_sub = "sub.example";
  for (int64_t id = 1; id <= 20; ++id) {
    if (id % 2) snapshot.sub_admin_ports[id] = 20000 + id;
    if (id % 3 == 0) snapshot.reseller_sub[id] = "r" + std::to_string(id) + ".example";
  }
  snapshot.panel_port = [] { return 8090; };
  return snapshot;
}

void BM_SubUrlAndUsageBar10k(benchmark::State& state) {
  const users::SubUrlSnapshot snapshot = bench_snapshot();
  const Json list = records(10000);
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = list;
    state.ResumeTiming();
    web::add_sub_urls_and_usage_bars(snapshot, copy);
    benchmark::DoNotOptimize(copy);
    // The list goes away outside the timed part too.
    state.PauseTiming();
    copy = Json();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubUrlAndUsageBar10k)->Unit(benchmark::kMillisecond);

// The two parts alone, over the same records, nothing stored.
void BM_SubUrlOnly10k(benchmark::State& state) {
  const users::SubUrlSnapshot snapshot = bench_snapshot();
  const Json list = records(10000);
  for (auto _ : state) {
    for (const Json& record : list)
      benchmark::DoNotOptimize(users::get_smart_sub_url(snapshot, record));
  }
}
BENCHMARK(BM_SubUrlOnly10k)->Unit(benchmark::kMillisecond);

void BM_UsageBarOnly10k(benchmark::State& state) {
  const Json list = records(10000);
  for (auto _ : state) {
    for (const Json& record : list) benchmark::DoNotOptimize(users::get_usage_bar_info(record));
  }
}
BENCHMARK(BM_UsageBarOnly10k)->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once
// One timed loop of GET requests through PanelRoutes, for Google Benchmark programs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "panel_routes.hpp"

namespace tarvo::bench {

// Times GET `target` as the signed-in main admin; the reply's size as the counter
// "reply_bytes". Any status but 200 ends the run with an error.
inline void time_get(benchmark::State& state, PanelRoutes& routes, const std::string& target) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Request request;
    request.set_target(target);
    request.headers.add("Cookie", routes.cookie);
    request.headers.add("Host", "127.0.0.1:8090");
    http::Response response = routes.app.handle(request);
    if (response.status != 200) {
      state.SkipWithError(("status " + std::to_string(response.status)).c_str());
      break;
    }
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

}  // namespace tarvo::bench

// Attributing a sing-box connection snapshot of 5 000 connections to users and merging them
// into sessions: 2 000 users on single-user inbounds plus one shared inbound of 500 users, on a
// build that reports the authenticated user, each user from up to three addresses. Also timed:
// the same with the parse of the API's reply text.
#include <benchmark/benchmark.h>

#include <string>

#include "base/pyjson.hpp"
#include "protocols/singbox/sessions.hpp"

namespace {

using tarvo::pyjson::Json;
namespace sb = tarvo::singbox;

constexpr int kConnections = 5000;
constexpr int kSingleUsers = 2000;
constexpr int kSharedUsers = 500;

Json make_snapshot() {
  Json conns = Json::array();
  for (int i = 0; i < kConnections; ++i) {
    bool shared = i % 5 == 0;
    int user = shared ? (i / 5) % kSharedUsers : i % kSingleUsers;
    std::string name = (shared ? "s" : "u") + std::to_string(user);
    Json meta = {{"network", "tcp"},
                 {"type", shared ? "vless/shared-in" : "vless/in-" + std::to_string(user)},
                 {"sourceIP", "10.1." + std::to_string(user / 250) + "." + std::to_string(i % 3)},
                 {"sourcePort", std::to_string(30000 + i)},
                 {"destinationIP", "198.51.100.9"},
                 {"destinationPort", "443"},
                 {"host", "example.org"}};
    if (shared) meta["inboundUser"] = name;
    conns.push_back({{"id", "4f0d" + std::to_string(i)},
                     {"metadata", meta},
                     {"upload", 1000 + i},
                     {"download", 50000 + i},
                     {"start", "2026-08-09T14:16:34.432000587+03:30"},
                     {"chains", {"direct"}},
                     {"rule", "final"}});
  }
  return {{"downloadTotal", 1}, {"uploadTotal", 1}, {"connections", conns}};
}

sb::SessionSources make_sources() {
  sb::SessionSources src;
  for (int u = 0; u < kSingleUsers; ++u)
    src.tag_to_user["in-" + std::to_string(u)] = "u" + std::to_string(u);
  for (int u = 0; u < kSharedUsers; ++u) src.shared_users.add("s" + std::to_string(u), "shared-in");
  src.attr_supported = true;
  src.snapshot = std::make_shared<const Json>(make_snapshot());
  return src;
}

void BM_AttributeSnapshot(benchmark::State& state) {
  sb::SessionSources src = make_sources();
  size_t records = 0;
  for (auto _ : state) {
    auto sessions = sb::singbox_sessions_from(src);
    records = sessions.size();
    benchmark::DoNotOptimize(sessions);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_AttributeSnapshot)->Unit(benchmark::kMillisecond);

void BM_ParseAndAttributeSnapshot(benchmark::State& state) {
  sb::SessionSources src = make_sources();
  std::string body = tarvo::pyjson::dumps(*src.snapshot);
  for (auto _ : state) {
    src.snapshot = std::make_shared<const Json>(tarvo::pyjson::loads(body));
    auto sessions = sb::singbox_sessions_from(src);
    benchmark::DoNotOptimize(sessions);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseAndAttributeSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once
// The router traffic page's chart: GET api/routing/traffic/chart?source=<key>&range=<range>, a
// JSON array of points {time, speed_dl, speed_ul, vol_dl, vol_ul}, oldest first. "live" (the
// default) works on the last hour of minute samples; "10min", "30min", "hour" and "day" group
// the five-minute history into buckets on the UTC+3:30 grid. Any other range gives [].
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/routing_traffic_memory.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Minute samples the live chart looks back on.
inline constexpr size_t ROUTING_TRAFFIC_LIVE_SAMPLES = 61;
// A last sample at most this old stands for the present without the current one.
inline constexpr double ROUTING_TRAFFIC_CURRENT_GAP = 2.0;

struct RoutingTrafficRange {
  const char* name;
  int64_t step_seconds;
  size_t max_points;
};
inline constexpr RoutingTrafficRange ROUTING_TRAFFIC_RANGES[] = {
    {"10min", 600, 19}, {"30min", 1800, 19}, {"hour", 3600, 25}, {"day", 86400, 15}};

// Appends `current` when `samples` is empty or its last sample is more than 2 s older.
void append_current_sample(std::vector<core::RoutingTrafficPoint>& samples,
                           const core::RoutingTrafficPoint& current);

// The live points of `samples` (already cut to the window, the current sample appended): each
// sample's growth since the one before (never below 0; 0 for the first), the first and the last
// with their own speeds, the others growth / seconds since the one before (at least 1 s).
pyjson::Json routing_traffic_live_points(const std::vector<core::RoutingTrafficPoint>& samples);

http::Response api_routing_traffic_chart(http::Request& request, db::Database& db);

}  // namespace tarvo::web

#pragma once
// What the traffic chart and the traffic report read for one source (or "total"): the present
// figures from the monitor's memory and the stored five-minute history rows.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/routing_traffic_memory.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// The source's counters and speeds now, read in one hold of the traffic lock, at time `now`:
// for "total" the sums over every entry of the totals and of the speeds, for another key its
// own entries (zeros for a map that has none).
core::RoutingTrafficPoint routing_traffic_current_sample(const std::string& source, double now);

// The source's history rows with from <= ts <= to, in ascending ts (read outside the lock).
std::vector<core::RoutingTrafficPoint> routing_traffic_history_samples(
    db::Database& db, const std::string& source, int64_t from = std::numeric_limits<int32_t>::min(),
    int64_t to = std::numeric_limits<int32_t>::max());

// The same rows, only the first and the last of each bucket of `step_seconds` on the UTC+3:30
// grid (all rows of such a ts when several share it). Grouped into chart buckets they give the
// same points as every row: a bucket counts from the last row of the bucket before (the
// earliest one from its own first row) and shows the speeds of its last row. A day chart over
// 30 days thus reads about 60 rows instead of 8640.
std::vector<core::RoutingTrafficPoint> routing_traffic_bucket_edge_samples(
    db::Database& db, const std::string& source, int64_t step_seconds);

}  // namespace tarvo::web

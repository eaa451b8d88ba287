#pragma once
// The stored figures of one router traffic source: a total and a sample in each history, for
// tests of what forgets them. Header-only: the tests that use it link the router's tables.
#include <cstdint>
#include <string>

#include "core/model_router.hpp"
#include "db/model.hpp"

namespace tarvo::testing {

inline void store_traffic_source_rows(db::UnitOfWork& uow, const std::string& source_key) {
  core::RoutingTrafficTotal total;
  total.source_key = source_key;
  core::routing_traffic_totals().insert(uow, total);
  core::RoutingTrafficSample sample;
  sample.source_key = source_key;
  sample.ts = 100;
  core::routing_traffic_short_history().insert(uow, sample);
  core::routing_traffic_history().insert(uow, sample);
}

// The source's rows in the totals and the two histories together.
inline int64_t traffic_source_rows(db::UnitOfWork& uow, const std::string& source_key) {
  const std::string where = "WHERE source_key = :k";
  const db::Params key{{"k", source_key}};
  return core::routing_traffic_totals().count(uow, where, key) +
         core::routing_traffic_short_history().count(uow, where, key) +
         core::routing_traffic_history().count(uow, where, key);
}

}  // namespace tarvo::testing

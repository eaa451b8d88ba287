#pragma once
// The records that a reader's callers get, made from the typed readings a test read: `make` is
// the reader's record maker (openvpn_client_record, wg1_session_record).
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::testing {

template <typename Reading, typename Make>
std::vector<pyjson::Json> records_of(const std::vector<Reading>& readings, Make make) {
  std::vector<pyjson::Json> records;
  records.reserve(readings.size());
  for (const Reading& reading : readings) records.push_back(make(reading));
  return records;
}

}  // namespace tarvo::testing

#pragma once
// What a session state map holds, each value in the form it is kept in: a reading of the tick's
// form as its typed fields, anything else as the JSON it was stored as.
#include <string>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/traffic_state_map.hpp"

namespace tarvo::core {

inline std::string form_of(const TrafficStateMap& map) {
  std::string out;
  map.for_each([&](const std::string& name, const UserReadings& user) {
    out += pyjson::dumps(Json(name));
    if (user.other) {
      out += " other " + pyjson::dumps(*user.other) + "\n";
      return;
    }
    out += "\n";
    for (const StoredReading& stored : user.readings) {
      out += "  " + pyjson::dumps(Json(stored.key));
      if (stored.other) {
        out += " other " + pyjson::dumps(*stored.other) + "\n";
      } else {
        const SessionReading& r = stored.reading;
        out += " typed " + std::to_string(r.rx) + " " + std::to_string(r.tx) + " " +
               pytext::float_repr(r.last_seen) + " " + pyjson::dumps(Json(r.server_id)) + "\n";
      }
    }
  });
  return out;
}

}  // namespace tarvo::core

#pragma once
// A repair run's step log as "<status>: <message>" lines, for checks that read like the log.
#include <string>
#include <vector>

#include "provisioning/node_repair.hpp"

namespace tarvo::provision {

inline std::vector<std::string> repair_lines(const RepairRun& run) {
  std::vector<std::string> out;
  for (const auto& entry : run.log) {
    out.push_back(entry["status"].get<std::string>() + ": " + entry["message"].get<std::string>());
  }
  return out;
}

}  // namespace tarvo::provision

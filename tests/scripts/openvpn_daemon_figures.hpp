#pragma once
// What the real OpenVPN server counts itself, read live from its console: the sessions it lists
// now, and the figures of every session it listed so far (one that is no longer listed keeps its
// last ones).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "support/session_records.hpp"
#include "support/vpn_namespaces.hpp"

namespace tarvo::testing {

class OpenvpnDaemonFigures {
 public:
  // The sessions the console lists now (it answers one reader at a time: the panel's reads fall
  // back on the text they read before, and this one waits its turn).
  std::vector<pyjson::Json> read() {
    std::vector<pyjson::Json> sessions;
    if (!poll_until(
            [&] {
              openvpn::reset_mgmt_console_state();
              const std::string status = openvpn::get_status_from_management_port(7505);
              sessions = records_of(openvpn::parse_openvpn_clients(status, 7505, timeutil::now()),
                                    openvpn::openvpn_client_record);
              return !sessions.empty();
            },
            std::chrono::seconds(30))) {
      ADD_FAILURE() << "no session";
    }
    for (const pyjson::Json& s : sessions) {
      figures_[pyjson::dumps(s["session_id"]) + pyjson::dumps(s["connected_at"])] = {
          s["bytes_sent"].get<int64_t>(), s["bytes_received"].get<int64_t>()};
    }
    return sessions;
  }
  // What the server sent (the user's download) and received (the upload) in every session read
  // so far.
  std::pair<int64_t, int64_t> totals() const {
    std::pair<int64_t, int64_t> sum{0, 0};
    for (const auto& [session, moved] : figures_) {
      sum.first += moved.first;
      sum.second += moved.second;
    }
    return sum;
  }

 private:
  std::map<std::string, std::pair<int64_t, int64_t>> figures_;
};

}  // namespace tarvo::testing

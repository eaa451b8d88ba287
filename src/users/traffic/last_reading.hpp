#pragma once
// When the panel last read the sessions in a tick that went through: a session that began after
// that reading has counters that started at zero since, so its first reading counts whole. The
// time is stored with the traffic state (core/traffic_state), so a panel started again counts
// the sessions that began while it was down; before the first such tick of a new installation
// there is no reading to go by.
//
// Beside it, for each node ("node_<id>"), the start of the last such tick that reached its agent:
// a session of a node that the panel could not read for a while (its agent away, the node not
// online) that began after that reading is as new, though it began before the panel's last one.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::traffic {

// The start (epoch seconds) of the last committed tick's reading, this process's or the stored
// one; nothing before the first.
std::optional<double> last_reading_time();
// The node's own ("node_<id>" -> start of the last committed tick that reached it), stored with
// it; a node not reached since they were first kept has none.
std::map<std::string, double> server_reading_times();
// Called once a tick's accounting has been committed, with that tick's start and the servers it
// reached ("node_<id>"); stored.
void note_reading(double started_at, const std::vector<std::string>& servers_read = {});
// Tests: as at a panel's start, the stored reading read again at the next tick.
void reread_last_reading();
// Tests: as at the first start of an installation, with no reading stored.
void forget_last_reading();

}  // namespace tarvo::traffic

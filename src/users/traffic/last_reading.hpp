#pragma once
// When the panel last read the sessions in a tick that went through: a session that began after
// that reading has counters that started at zero since, so its first reading counts whole. The
// time is stored with the traffic state (core/traffic_state), so a panel started again counts
// the sessions that began while it was down; before the first such tick of a new installation
// there is no reading to go by.
#include <optional>

namespace tarvo::traffic {

// The start (epoch seconds) of the last committed tick's reading, this process's or the stored
// one; nothing before the first.
std::optional<double> last_reading_time();
// Called once a tick's accounting has been committed, with that tick's start; stored.
void note_reading(double started_at);
// Tests: as at a panel's start, the stored reading read again at the next tick.
void reread_last_reading();
// Tests: as at the first start of an installation, with no reading stored.
void forget_last_reading();

}  // namespace tarvo::traffic

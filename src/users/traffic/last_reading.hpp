#pragma once
// When this process last read the sessions in a tick that went through: a session that began
// after that reading has counters that started at zero since, so its first reading counts whole.
// Before the first such tick (the panel has just started) there is no reading to go by.
#include <optional>

namespace tarvo::traffic {

// The start (epoch seconds) of the last committed tick's reading; nothing before the first.
std::optional<double> last_reading_time();
// Called once a tick's accounting has been committed, with that tick's start.
void note_reading(double started_at);
// Tests: as at start-up.
void forget_last_reading();

}  // namespace tarvo::traffic

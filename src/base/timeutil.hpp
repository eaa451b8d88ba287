#pragma once
// The one clock of the process (replaceable in tests) and the date-time forms of the system.
#include <cstdint>
#include <functional>

namespace tarvo::timeutil {

// Wall-clock time: seconds since the Unix epoch, with a fraction.
double now();
// Monotonic seconds (arbitrary origin); never goes back.
double monotonic();

// Tests: replace both clocks with a manual one that only moves when told to.
// Both start at the given epoch seconds; advance() moves both.
void use_manual_clock(double epoch_seconds);
void advance(double seconds);
// Tests: back to the system clocks.
void use_system_clock();

}  // namespace tarvo::timeutil

#include "users/traffic/last_reading.hpp"

#include <mutex>

namespace tarvo::traffic {
namespace {

// LAST_READING_LOCK guards LAST_READING.
std::mutex LAST_READING_LOCK;
std::optional<double> LAST_READING;

}  // namespace

std::optional<double> last_reading_time() {
  std::lock_guard lock(LAST_READING_LOCK);
  return LAST_READING;
}

void note_reading(double started_at) {
  std::lock_guard lock(LAST_READING_LOCK);
  if (!LAST_READING || started_at > *LAST_READING) LAST_READING = started_at;
}

void forget_last_reading() {
  std::lock_guard lock(LAST_READING_LOCK);
  LAST_READING.reset();
}

}  // namespace tarvo::traffic

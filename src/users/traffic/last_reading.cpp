#include "users/traffic/last_reading.hpp"

#include <mutex>

#include "core/traffic_state.hpp"

namespace tarvo::traffic {
namespace {

// LAST_READING_LOCK guards LAST_READING and LAST_READING_LOADED; it is held across the stored
// file's read and write, so the file never goes back to an earlier reading.
std::mutex LAST_READING_LOCK;
std::optional<double> LAST_READING;
bool LAST_READING_LOADED = false;

void load_once() {
  if (LAST_READING_LOADED) return;
  LAST_READING = core::load_last_reading();
  LAST_READING_LOADED = true;
}

}  // namespace

std::optional<double> last_reading_time() {
  std::lock_guard lock(LAST_READING_LOCK);
  load_once();
  return LAST_READING;
}

void note_reading(double started_at) {
  std::lock_guard lock(LAST_READING_LOCK);
  load_once();
  if (LAST_READING && started_at <= *LAST_READING) return;
  LAST_READING = started_at;
  core::save_last_reading(started_at);
}

void reread_last_reading() {
  std::lock_guard lock(LAST_READING_LOCK);
  LAST_READING.reset();
  LAST_READING_LOADED = false;
}

void forget_last_reading() {
  std::lock_guard lock(LAST_READING_LOCK);
  core::remove_last_reading();
  LAST_READING.reset();
  LAST_READING_LOADED = false;
}

}  // namespace tarvo::traffic

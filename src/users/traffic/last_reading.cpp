#include "users/traffic/last_reading.hpp"

#include <mutex>

#include "core/traffic_state.hpp"

namespace tarvo::traffic {
namespace {

// LAST_READING_LOCK guards LAST_READING, SERVER_READINGS and LAST_READING_LOADED; it is held
// across the stored file's read and write, so the file never goes back to an earlier reading.
std::mutex LAST_READING_LOCK;
std::optional<double> LAST_READING;
std::map<std::string, double> SERVER_READINGS;
bool LAST_READING_LOADED = false;

void load_once() {
  if (LAST_READING_LOADED) return;
  core::LastReadings stored = core::load_last_reading();
  LAST_READING = stored.last;
  SERVER_READINGS = std::move(stored.servers);
  LAST_READING_LOADED = true;
}

void reset() {
  LAST_READING.reset();
  SERVER_READINGS.clear();
  LAST_READING_LOADED = false;
}

}  // namespace

std::optional<double> last_reading_time() {
  std::lock_guard lock(LAST_READING_LOCK);
  load_once();
  return LAST_READING;
}

std::map<std::string, double> server_reading_times() {
  std::lock_guard lock(LAST_READING_LOCK);
  load_once();
  return SERVER_READINGS;
}

void note_reading(double started_at, const std::vector<std::string>& servers_read) {
  std::lock_guard lock(LAST_READING_LOCK);
  load_once();
  if (LAST_READING && started_at <= *LAST_READING) return;
  LAST_READING = started_at;
  for (const std::string& server : servers_read) SERVER_READINGS[server] = started_at;
  core::save_last_reading(started_at, SERVER_READINGS);
}

void reread_last_reading() {
  std::lock_guard lock(LAST_READING_LOCK);
  reset();
}

void forget_last_reading() {
  std::lock_guard lock(LAST_READING_LOCK);
  core::remove_last_reading();
  reset();
}

}  // namespace tarvo::traffic

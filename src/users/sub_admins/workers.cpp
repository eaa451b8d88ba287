#include "users/sub_admins/workers.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace tarvo::users {
namespace {

// Both sets under one lock, so a test and an insert never interleave with the other kind.
std::mutex g_mutex;
std::set<int64_t> g_disable_running;
std::set<int64_t> g_reenable_running;

// Frees the id when the run ends, however it ends.
class RunSlot {
 public:
  RunSlot(std::set<int64_t>& running, int64_t id) : running_(running), id_(id) {}
  ~RunSlot() {
    std::lock_guard lock(g_mutex);
    running_.erase(id_);
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

 private:
  std::set<int64_t>& running_;
  int64_t id_;
};

// Takes the slot (the caller holds the lock) and starts the run; false when no thread could be
// started, the slot freed again.
bool start_run(std::set<int64_t>& running, int64_t id, const char* prefix,
               std::function<void()> work) {
  running.insert(id);
  try {
    std::thread([&running, id, prefix, work = std::move(work)] {
      RunSlot slot(running, id);
      try {
        work();
      } catch (const std::exception& e) {
        log::write_exception(
            log::Level::error,
            fmt::format("{}: worker crashed for sub-admin {}: {}", prefix, id, e.what()), e);
      } catch (...) {
        log::error("{}: worker crashed for sub-admin {}: unknown error", prefix, id);
      }
    }).detach();
  } catch (const std::system_error& e) {
    running.erase(id);
    log::error("{}: could not start a worker for sub-admin {}: {}", prefix, id, e.what());
    return false;
  }
  return true;
}

}  // namespace

bool schedule_sub_admin_disable(int64_t sub_admin_id, std::vector<std::string> usernames,
                                SubAdminDisableBody body) {
  if (usernames.empty()) return false;
  std::lock_guard lock(g_mutex);
  if (g_disable_running.contains(sub_admin_id)) return false;
  return start_run(g_disable_running, sub_admin_id, "SubAdminDisable",
                   [sub_admin_id, names = std::move(usernames), body = std::move(body)] {
                     body(sub_admin_id, names);
                   });
}

bool schedule_sub_admin_reenable(int64_t sub_admin_id, SubAdminReenableBody body) {
  std::lock_guard lock(g_mutex);
  if (g_reenable_running.contains(sub_admin_id) || g_disable_running.contains(sub_admin_id)) {
    return false;
  }
  return start_run(g_reenable_running, sub_admin_id, "SubAdminReenable",
                   [sub_admin_id, body = std::move(body)] { body(sub_admin_id); });
}

std::set<int64_t> sub_admin_disables_running() {
  std::lock_guard lock(g_mutex);
  return g_disable_running;
}

std::set<int64_t> sub_admin_reenables_running() {
  std::lock_guard lock(g_mutex);
  return g_reenable_running;
}

}  // namespace tarvo::users

#include "base/guarded.hpp"

#include <exception>
#include <thread>

#include "base/log.hpp"

namespace tarvo::exec {

void run_guarded(std::string_view job, const std::function<void()>& fn,
                 std::string_view failed) noexcept {
  try {
    try {
      fn();
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, fmt::format("{} {}", job, failed), e);
    } catch (...) {
      log::error("{} {}: unknown exception", job, failed);
    }
  } catch (...) {
    // Logging itself failed (no memory): the thread still goes on.
  }
}

void start_detached(std::string job, std::function<void()> fn) {
  std::thread([job = std::move(job), fn = std::move(fn)] { run_guarded(job, fn); }).detach();
}

}  // namespace tarvo::exec

#include "router/check_words.hpp"

#include "base/log.hpp"

namespace tarvo::router {

std::string singbox_check_not_run(const proc::Result& result, const std::string& what) {
  log::error("sing-box check of {} did not run: {}", what, result.error);
  if (result.timed_out) {
    return "sing-box did not finish checking the configuration in time; the server may be busy. "
           "Try again in a moment.";
  }
  if (result.error.starts_with("[Errno 2]")) return SINGBOX_NOT_INSTALLED;
  return "sing-box could not be started to check the configuration. See the panel log for why.";
}

std::string singbox_check_error(const std::exception& error, const std::string& what) {
  log::error("sing-box check of {} failed: {}", what, error.what());
  return "The configuration could not be prepared for its sing-box check. See the panel log for "
         "why.";
}

}  // namespace tarvo::router

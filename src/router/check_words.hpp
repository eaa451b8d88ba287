#pragma once
// The operator's words for a sing-box check of a configuration that did not run to its end: the
// program missing or not runnable, its time limit passed, or the check's file not written. The
// detail (paths, errno, the exception's text) goes to the panel log, never to the page.
#include <exception>
#include <string>

#include "base/proc.hpp"

namespace tarvo::router {

inline constexpr const char* SINGBOX_NOT_INSTALLED =
    "sing-box is not installed on this server, so the configuration cannot be checked or "
    "applied. Install sing-box on the main server, then try again.";

// For a check that could not start or was stopped at its time limit (`what` names the check).
std::string singbox_check_not_run(const proc::Result& result, const std::string& what);
// For a check that failed before or while it ran (its file not written, say).
std::string singbox_check_error(const std::exception& error, const std::string& what);

}  // namespace tarvo::router

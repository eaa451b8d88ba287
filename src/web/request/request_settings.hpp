#pragma once
// The settings document of one request: read once, on first use, and shared by the hooks, the
// guards, the view and the page values of that request.
#include <memory>

#include "base/pyjson.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// The request's settings snapshot (core::settings_snapshot() at its first use).
const pyjson::Json& request_settings(http::Request& request);
// The same snapshot, shared: a new file content gives another one.
const std::shared_ptr<const pyjson::Json>& request_settings_shared(http::Request& request);

}  // namespace tarvo::web

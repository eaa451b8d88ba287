#include "web/request/request_settings.hpp"

#include <memory>

#include "core/settings.hpp"

namespace tarvo::web {
namespace {

constexpr const char* kExtra = "settings";

}  // namespace

const std::shared_ptr<const pyjson::Json>& request_settings_shared(http::Request& request) {
  using Snapshot = std::shared_ptr<const pyjson::Json>;
  auto it = request.extras.find(kExtra);
  if (it == request.extras.end()) {
    it = request.extras.emplace(kExtra, Snapshot(core::settings_snapshot())).first;
  }
  return std::any_cast<const Snapshot&>(it->second);
}

const pyjson::Json& request_settings(http::Request& request) {
  return *request_settings_shared(request);
}

}  // namespace tarvo::web

#include "web/request/session_timeout.hpp"

#include "base/pytext.hpp"
#include "core/settings.hpp"

namespace tarvo::web {

double session_timeout_seconds() {
  const std::shared_ptr<const pyjson::Json> snapshot = core::settings_snapshot();
  const pyjson::Json& settings = *snapshot;
  double hours = 24;
  auto it = settings.find("session_timeout_hours");
  if (it != settings.end()) {
    if (it->is_number()) {
      hours = it->get<double>();
    } else if (it->is_string()) {
      hours = pytext::to_float(it->get<std::string>()).value_or(24);
    }
  }
  return hours * 3600;
}

void apply_session_timeout(const Panel& panel) {
  panel.sessions().set_lifetime(session_timeout_seconds());
}

void follow_session_timeout(http::Sessions& sessions) {
  sessions.follow_lifetime(session_timeout_seconds, SESSION_TIMEOUT_REFRESH_SECONDS);
}

}  // namespace tarvo::web

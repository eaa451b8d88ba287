#include "subscription/client_detection.hpp"

#include <string>

#include "base/pytext.hpp"

namespace tarvo::subscription {

bool wants_singbox_subscription(std::string_view user_agent) {
  const std::string lowered = pytext::lower(user_agent);
  for (std::string_view marker : SUBSCRIPTION_CLIENT_UA_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_v2rayng(std::string_view user_agent) {
  return pytext::lower(user_agent).find("v2rayng") != std::string::npos;
}

}  // namespace tarvo::subscription

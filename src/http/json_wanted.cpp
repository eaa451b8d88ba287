#include "http/json_wanted.hpp"

#include <string>

namespace tarvo::http {

bool wants_json(const Request& request) {
  return request.path.find("/api/") != std::string::npos || request.is_json() ||
         request.asks_for_json();
}

}  // namespace tarvo::http

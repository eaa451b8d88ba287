#include "web/request/reply.hpp"

namespace tarvo::web {

http::Response reply(bool success, std::string_view message, int status) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
}

http::Response reply(int status, std::string_view message) {
  return reply(status == 200, message, status);
}

}  // namespace tarvo::web

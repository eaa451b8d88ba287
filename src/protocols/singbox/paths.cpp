#include "protocols/singbox/paths.hpp"

#include <cstring>

namespace tarvo::singbox {

const char* clash_api_host_port() {
  const char* sep = std::strstr(SINGBOX_CLASH_API, "://");
  return sep ? sep + 3 : SINGBOX_CLASH_API;
}

}  // namespace tarvo::singbox

// A device cookie as any browser may send it: the input's first line is the cookie's value and
// the rest the typed login name. Whatever they hold, no cookie that this key did not sign is
// taken for a device, and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/request/device_cookie.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const web::DeviceCookies cookies("fuzz-secret-key");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t line_end = input.find('\n');
  std::string_view cookie = input.substr(0, line_end);
  std::string_view name =
      line_end == std::string_view::npos ? std::string_view("admin") : input.substr(line_end + 1);
  if (cookies.device_key(cookie, name)) std::abort();
  return 0;
}

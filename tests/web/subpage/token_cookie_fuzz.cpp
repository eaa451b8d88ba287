// A token cookie as any client may send it: the input's first line is the cookie's value, the
// second the user name and the rest the token. Whatever they hold, no cookie that this key did
// not sign vouches for a token, and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/subpage/token_cookie.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const web::TokenCookies cookies("fuzz-secret-key");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t first = input.find('\n');
  std::string_view cookie = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 1);
  std::size_t second = rest.find('\n');
  std::string_view name = rest.substr(0, second);
  std::string_view token =
      second == std::string_view::npos ? std::string_view("abcdef") : rest.substr(second + 1);
  if (cookies.vouches(cookie, name, token)) std::abort();
  return 0;
}

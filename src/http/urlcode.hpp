#pragma once
// Percent-encoding as Python's urllib.parse does it, and the small text forms of HTTP that the
// request and response types read and write.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::http {

// urllib.parse.quote(text, safe): letters, digits, "_.-~" and the characters of `safe` stay;
// every other byte becomes %XX (upper-case hex).
std::string url_quote(std::string_view text, std::string_view safe = "/");
// urllib.parse.quote_plus(text, safe): as url_quote, with spaces written as '+'.
std::string url_quote_plus(std::string_view text, std::string_view safe = "");
// Percent-decoding (with '+' read as a space when plus_as_space). Invalid UTF-8 in the result
// is replaced by U+FFFD, as Python's errors="replace" does; a '%' without two hex digits stays.
std::string url_unquote(std::string_view text, bool plus_as_space = false);

// "a=1&b=&c" into pairs, blank values kept, '+' as space (parse_qsl with keep_blank_values).
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query);
// urllib.parse.urlencode(items, safe) with quote_plus.
std::string url_encode(const std::vector<std::pair<std::string, std::string>>& items,
                       std::string_view safe = "!$'()*,/:;?@");

// Every invalid UTF-8 sequence of text replaced by U+FFFD.
std::string utf8_replace(std::string_view text);

// An HTTP header value with parameters: `form-data; name="a"; filename="b.txt"` gives the
// value "form-data" and the parameters in order (names lower-cased, quotes and escapes
// removed).
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view name) const;
};
HeaderValue parse_header_value(std::string_view text);

// A value as a header parameter: as it is when it is a token, else in double quotes with
// backslash escapes; "" for empty text.
std::string quote_header_value(std::string_view value);

}  // namespace tarvo::http

#include "http/request_parser.hpp"

#include <functional>
#include <limits>

namespace tarvo::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(const boost::beast::flat_buffer& input) : input_(input) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
}

std::size_t RequestParser::parse(boost::beast::error_code& ec) {
  constexpr std::size_t kShortestChunkedRest = 5;
  const std::size_t least = is_header_done() && chunked() ? kShortestChunkedRest : 1;
  if (input_.size() < least) {
    ec = bhttp::error::need_more;
    return 0;
  }
  return put(input_.data(), ec);
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // The storage of a field holds at most 64 KiB of name and value.
  constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (is_header_done()) {
    trailer_bytes_ += name_string.size() + value.size() + 4;
    if (trailer_bytes_ > kTrailerLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
  }
  // An unfolded value lies in the input right after its name, with only ":" and blanks between;
  // a folded one is either joined elsewhere or has the line break before it.
  const auto readable = input_.data();
  const char* first = static_cast<const char*>(readable.data());
  const char* last = first + readable.size();
  std::less_equal<const char*> at_most;
  const char* name_end = name_string.data() + name_string.size();
  bool unfolded = at_most(first, name_end) && at_most(name_end, value.data()) &&
                  at_most(value.data() + value.size(), last);
  for (const char* p = name_end; unfolded && p != value.data(); ++p) {
    if (*p == '\r' || *p == '\n') unfolded = false;
  }
  if (!unfolded) {
    ec = bhttp::error::bad_value;
    return;
  }
  get().insert(name, name_string, value);
}

}  // namespace tarvo::http

#pragma once
// The Transfer-Encoding of a request: the server reads chunked bodies and no other coding.
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace tarvo::http {

// The status that refuses a request with this Transfer-Encoding value (its fields joined by
// commas), 0 when its body can be read: 400 for a list that is malformed or whose last coding
// is not "chunked" while it holds "chunked", 501 for a coding other than "chunked".
int transfer_coding_refusal(std::string_view value);
// The same for a request's header: 0 when it has no Transfer-Encoding field.
int transfer_coding_refusal(const boost::beast::http::fields& header);

}  // namespace tarvo::http

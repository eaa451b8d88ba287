#pragma once
// gzip of replies: whether a client admits it, and the compression itself.
#include <string>
#include <string_view>

namespace tarvo::http {

// The first Accept-Encoding entry whose coding is "gzip" decides: no q parameter admits it, a
// q that reads as a number above 0 admits it, anything else does not. Other codings, "*" and
// "x-gzip" do not count.
bool client_accepts_gzip(std::string_view accept_encoding);

// One RFC 1952 gzip member of the data at the given level.
std::string gzip_compress(std::string_view data, int level = 5);

}  // namespace tarvo::http

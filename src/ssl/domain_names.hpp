#pragma once
// The names the panel obtains certificates for: which texts are domain names at all, and the
// folder of SSL_DIR/live that holds a domain's own certificate and key.
#include <string>
#include <string_view>

namespace tarvo::ssl {

// A host name (labels of 1 to 63 characters from a-z, 0-9 and '-', neither beginning nor ending
// with '-', joined by single '.', at most 253 characters in all), or "*." and a host name.
bool is_valid_ssl_domain(std::string_view domain);

// The folder name of a domain: every '*' replaced by "wildcard" ("*.a.example" ->
// "wildcard.a.example").
std::string ssl_domain_dir_name(std::string_view domain);

// SSL_DIR/live/<folder name>, a system path.
std::string ssl_domain_cert_dir(std::string_view domain);

}  // namespace tarvo::ssl

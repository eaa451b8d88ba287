#pragma once
// What every share-link parser of the router shares: the three-way result, the reading of a
// URL-shaped link (scheme, user, host, port, query, name) and of its query, the tag rule, and
// the transport and TLS options that VLESS and Trojan links carry in their query. All of it is
// pure text work: no database, settings or network, only the random digits of a generated tag.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::router {

// An outbound built from a link: its tag (equal to the object's "tag") and the sing-box
// outbound object, members in the order they were added.
struct ShareLinkOutbound {
  std::string tag;
  pyjson::Json outbound;
};
// What is wrong with a link, for the operator, word for word.
struct ShareLinkFailure {
  std::string message;
};
// std::monostate: the parser was handed a link of another scheme.
using ShareLinkResult = std::variant<std::monostate, ShareLinkOutbound, ShareLinkFailure>;

// A link that cannot be read; its text follows the parser's failure prefix.
class ShareLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A URL-shaped link split by the generic URL syntax (Python's urlsplit and its properties).
struct SplitLink {
  std::string scheme;                   // lower-cased; empty when the link has none
  std::optional<std::string> user;      // user information before its first ":"; none without "@"
  std::optional<std::string> password;  // user information after its first ":"
  std::optional<std::string> host;      // lower-cased, without IPv6 brackets; none when empty
  std::string port_text;                // as written; empty when there is no port
  std::string query;                    // between "?" and "#"
  std::string fragment;                 // after "#", still percent-encoded

  // The port, nothing when absent. Throws ShareLinkError when it is not a number from 0 to
  // 65535.
  std::optional<int> port() const;
  // The port, or 443 when there is none or it is 0.
  int port_or_443() const;
};

// Tabs and line ends removed, leading controls and blanks stripped, then split. Throws
// ShareLinkError for an authority with only one of "[" and "]".
SplitLink split_share_link(std::string_view link);

// Percent-escapes decoded as UTF-8 (an invalid sequence becomes U+FFFD); a "%" without two hex
// digits and a "+" stay as they are.
std::string percent_decode(std::string_view text);

// Query parameter name to its values in order. Pieces between "&" without "=" or with an empty
// value are left out; "+" is a blank, then percent-escapes are decoded.
using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;
QueryMap read_query(std::string_view query);
// The first value of `name`, nothing when the map does not hold it.
const std::string* query_first(const QueryMap& qs, std::string_view name);
std::string query_first_or(const QueryMap& qs, std::string_view name, std::string_view fallback);

// `prefix` followed by six lowercase hex digits from the OS's cryptographic random source.
std::string generated_tag(std::string_view prefix);
// The percent-decoded display name, or a generated tag when that is empty.
std::string share_link_tag(std::string_view fragment, std::string_view prefix);

// The non-empty pieces of an ALPN text between commas, not trimmed.
pyjson::Json alpn_list(std::string_view text);
// The text as JSON, or null when there is none.
pyjson::Json text_or_null(const std::optional<std::string>& text);

// The transport of a VLESS or Trojan link: an object, a failure text (a transport sing-box
// cannot carry), or neither for plain TCP.
struct TransportRead {
  std::optional<pyjson::Json> transport;
  std::optional<std::string> failure;
};
// `net` is the link's transport name, compared as written; `host_fallback` is used as host when
// the query names neither "host" nor "sni".
TransportRead routing_transport_from_qs(std::string_view net, const QueryMap& qs,
                                        const std::optional<std::string>& host_fallback);

// Sets outbound["tls"] when `sec` is "tls" or "reality" or `force_tls` holds (REALITY only for
// "reality"); leaves the object alone otherwise.
void routing_apply_tls_from_qs(pyjson::Json& outbound, const QueryMap& qs,
                               const std::optional<std::string>& sni, std::string_view sec,
                               bool force_tls);

}  // namespace tarvo::router

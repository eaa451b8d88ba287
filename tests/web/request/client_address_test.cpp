#include "web/request/client_address.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

http::Headers headers_of(const Fields& fields) {
  http::Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(ClientAddress, LoopbackAndCanonicalForms) {
  for (const char* loopback : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1",
                               "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_address(loopback)) << loopback;
  }
  for (const char* other : {"128.0.0.1", "10.0.0.1", "::", "::2", "::ffff:10.0.0.1", "2001:db8::1",
                            "", "localhost", "127.0.0.1 "}) {
    EXPECT_FALSE(is_loopback_address(other)) << other;
  }
  struct Case {
    std::string text, canonical;
  };
  for (const Case& c : std::vector<Case>{
           {"198.51.100.7", "198.51.100.7"},
           {"0.0.0.0", "0.0.0.0"},
           {"255.255.255.255", "255.255.255.255"},
           {"1.2.3.4.", ""},
           {".1.2.3", ""},
           {"1..2.3", ""},
           {"1.2.3.0255", ""},
           {"1.2.3.00", ""},
           {"1.2.3.4 ", ""},
           {"1.2.3.-4", ""},
           {"2001:DB8:0:0::1", "2001:db8::1"},
           {"::ffff:198.51.100.7", "198.51.100.7"},
           {"198.51.100.7:8080", ""},
           {"[2001:db8::1]", ""},
           {"fe80::1%eth0", ""},
           {"198.051.100.7", ""},
           {"256.1.1.1", ""},
           {"1.2.3", ""},
           {"unknown", ""},
           {std::string("1.2.3.4\0", 8), ""},
           {std::string(100, '1'), ""},
       }) {
    EXPECT_EQ(canonical_ip_address(c.text), c.canonical) << c.text;
  }
}

// A loopback peer (a proxy on this host) is replaced by the client that the named header names:
// the last entry of X-Forwarded-For, which the proxy appended, or the last X-Real-IP field; a
// value that is no address leaves the peer. The header not named, and any other peer's
// headers, are not looked at.
TEST(ClientAddress, OnlyALoopbackPeerIsReplacedByTheClientInTheNamedHeader) {
  using enum ForwardingHeader;
  struct Case {
    ForwardingHeader header;
    std::string peer;
    Fields fields;
    std::string client;
  };
  for (const Case& c : std::vector<Case>{
           {forwarded_for, "127.0.0.1", {}, "127.0.0.1"},
           {forwarded_for, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
           {forwarded_for, "::1", {{"X-Forwarded-For", "10.9.9.9, 198.51.100.7"}}, "198.51.100.7"},
           {forwarded_for,
            "127.0.0.1",
            {{"X-Forwarded-For", "10.9.9.9, 10.8.8.8"}, {"x-forwarded-for", " 2001:DB8::7 "}},
            "2001:db8::7"},
           {forwarded_for, "127.0.0.1", {{"X-Real-IP", "198.51.100.8"}}, "127.0.0.1"},
           {forwarded_for,
            "127.0.0.1",
            {{"X-Real-IP", "198.51.100.8"}, {"X-Forwarded-For", "198.51.100.7"}},
            "198.51.100.7"},
           {forwarded_for,
            "127.0.0.1",
            {{"X-Forwarded-For", "198.51.100.7, unknown"}},
            "127.0.0.1"},
           {forwarded_for, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7,"}}, "127.0.0.1"},
           {forwarded_for, "203.0.113.9", {{"X-Forwarded-For", "198.51.100.7"}}, "203.0.113.9"},
           {forwarded_for, "2001:db8::9", {{"X-Forwarded-For", "127.0.0.1"}}, "2001:db8::9"},
           {forwarded_for, "", {{"X-Forwarded-For", "198.51.100.7"}}, ""},
           {real_ip, "127.0.0.1", {{"X-Real-IP", "198.51.100.8"}}, "198.51.100.8"},
           {real_ip,
            "127.0.0.1",
            {{"X-Real-IP", "198.51.100.8"}, {"X-Forwarded-For", "198.51.100.7"}},
            "198.51.100.8"},
           {real_ip,
            "127.0.0.1",
            {{"X-Real-IP", "198.51.100.1"}, {"X-Real-IP", "198.51.100.8"}},
            "198.51.100.8"},
           {real_ip, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "127.0.0.1"},
           {real_ip, "127.0.0.1", {{"X-Real-IP", "198.51.100.8:443"}}, "127.0.0.1"},
           {real_ip, "203.0.113.9", {{"X-Real-IP", "198.51.100.8"}}, "203.0.113.9"},
           {none,
            "127.0.0.1",
            {{"X-Forwarded-For", "198.51.100.7"}, {"X-Real-IP", "198.51.100.8"}},
            "127.0.0.1"},
       }) {
    EXPECT_EQ(client_address(c.peer, headers_of(c.fields), c.header), c.client)
        << static_cast<int>(c.header) << " " << c.peer << " "
        << (c.fields.empty() ? "" : c.fields[0].second);
  }
  // Once taken, the client address stays what it is.
  http::Request request;
  request.remote_addr = "127.0.0.1";
  request.headers = headers_of({{"X-Forwarded-For", "127.0.0.5"}});
  take_client_address(request, forwarded_for);
  take_client_address(request, forwarded_for);
  EXPECT_EQ(request.remote_addr, "127.0.0.5");
  take_client_address(request, none);
  EXPECT_EQ(request.remote_addr, "127.0.0.5");
}

TEST(ClientAddress, TheHeaderIsNamedInTheEnvironment) {
  using enum ForwardingHeader;
  struct Case {
    const char* value;  // nullptr: unset
    ForwardingHeader header;
  };
  for (const Case& c : std::vector<Case>{{nullptr, none},
                                         {"", none},
                                         {"X-Forwarded-For", forwarded_for},
                                         {" x-forwarded-for ", forwarded_for},
                                         {"X-Real-IP", real_ip},
                                         {"X-REAL-IP", real_ip},
                                         {"Forwarded", none},
                                         {"X-Forwarded-For, X-Real-IP", none}}) {
    if (c.value) {
      ::setenv("PANEL_CLIENT_ADDRESS_HEADER", c.value, 1);
    } else {
      ::unsetenv("PANEL_CLIENT_ADDRESS_HEADER");
    }
    EXPECT_EQ(forwarding_header_from_env(), c.header) << (c.value ? c.value : "unset");
  }
  ::unsetenv("PANEL_CLIENT_ADDRESS_HEADER");
}

}  // namespace
}  // namespace tarvo::web

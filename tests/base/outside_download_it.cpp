/*
 * Runs downloads through a real client against HTTP and HTTPS servers on loopback addresses, and
 * checks which of them outside_download() lets through and what the refusals say. Certificates
 * come from a CA made for the test, which is trusted only once set_extra_ca_file() names its file.
 * That setting belongs to the process, so the fixture clears it after each test. The servers count
 * requests, which shows whether a refused download got as far as sending one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/httpclient.hpp"
#include "support/http_server.hpp"
#include "support/test_ca.hpp"

namespace tarvo::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::TestCa;

HttpReply hello(const HttpRequest&) {
  HttpReply reply;
  reply.body = "hello";
  return reply;
}

class OutsideDownload : public ::testing::Test {
 protected:
  // An extra CA file left set would make the next test trust a CA it expects to be refused.
  void TearDown() override { set_extra_ca_file(""); }

  // verify_tls is set after outside_download() has built the request, so a false here is what the
  // client sees. The deadline turns a hanging server into a failed answer.
  Response fetch(std::string url, bool verify_tls = true) {
    Request request = outside_download(std::move(url));
    request.verify_tls = verify_tls;
    request.deadline = 10s;
    return client_.send(request);
  }

  TestCa ca_;
  // One client serves all requests of a test, so a connection, TLS session or parsed CA file kept
  // from one request could reach the next.
  Client client_;
};

TEST_F(OutsideDownload, HttpsIsTrustedThroughTheExtraCaFileOnly) {
  HttpServer server(hello, ca_.issue("127.0.188.1"), "127.0.188.1");

  // Not in the system's store; asking for no verification changes nothing.
  for (bool verify : {true, false}) {
    Response r = fetch(server.url("/agent"), verify);
    EXPECT_FALSE(r.answered()) << verify;
    // The kind is other and not refused: the address itself is allowed, and it is the TLS
    // handshake that fails.
    EXPECT_EQ(r.error, ErrorKind::other);
    EXPECT_THAT(r.error_text, HasSubstr("certificate")) << verify;
  }
  // The handshake fails before any HTTP request is sent, with verification asked for or not.
  EXPECT_EQ(server.request_count(), 0u);

  set_extra_ca_file(ca_.ca_file());
  Response r = fetch(server.url("/agent"));
  ASSERT_TRUE(r.success()) << r.error_text;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(server.requests().at(0).path, "/agent");

  // The extra trust is the outside downloads' only: an ordinary request gets no connection or
  // TLS session that the download left behind.
  Request ordinary;
  ordinary.url = server.url("/ordinary");
  ordinary.deadline = 10s;
  // This goes through the same client right after a download that worked, when a kept connection
  // to this server would be at hand. Reusing it would skip the certificate check and raise the
  // count below to 2.
  Response other = client_.send(ordinary);
  EXPECT_FALSE(other.answered());
  EXPECT_THAT(other.error_text, HasSubstr("certificate"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(OutsideDownload, HostNameIsVerified) {
  set_extra_ca_file(ca_.ca_file());
  // A certificate of the trusted CA, but for another address.
  HttpServer server(hello, ca_.issue("127.0.188.9"), "127.0.188.2");
  Response r = fetch(server.url());
  EXPECT_FALSE(r.answered());
  EXPECT_THAT(r.error_text, HasSubstr("host name")) << r.error_text;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OutsideDownload, RedirectsAreFollowedToHttpsOnly) {
  set_extra_ca_file(ca_.ca_file());
  // This server is on loopback, where a direct plain http download is allowed, so the refusal
  // below comes from the redirect and not from the address.
  HttpServer plain(hello, "127.0.188.4");
  HttpServer target(hello, ca_.issue("127.0.188.5"), "127.0.188.5");
  // The handler holds references to target and plain. Both are declared before this server and so
  // outlive it.
  HttpServer server(
      [&](const HttpRequest& request) {
        return HttpReply::redirect(request.path == "/to-https" ? target.url("/file")
                                                               : plain.url("/file"));
      },
      ca_.issue("127.0.188.3"), "127.0.188.3");

  Response ok = fetch(server.url("/to-https"));
  ASSERT_TRUE(ok.success()) << ok.error_text;
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(target.requests().at(0).path, "/file");

  Response refused = fetch(server.url("/to-http"));
  EXPECT_EQ(refused.error, ErrorKind::refused);
  // The sentence names the scheme and host the redirect leads to, without the path.
  EXPECT_EQ(refused.error_text,
            "outside download refused: a redirect to http://127.0.188.4 is not followed; "
            "redirects go to https only");
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(OutsideDownload, PlainHttpGoesToLoopbackOnly) {
  HttpServer server(hello, "127.0.188.6");
  Response ok = fetch(server.url("/x"));
  ASSERT_TRUE(ok.success()) << ok.error_text;
  EXPECT_EQ(ok.body, "hello");

  // A documentation address: refused before any connection, so at once.
  auto start = std::chrono::steady_clock::now();
  Response r = fetch("http://192.0.2.1:8080/agent?token=secret");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(r.error, ErrorKind::refused);
  // No attempt is counted, since the rule is applied before the client tries to connect. The words
  // below give the host alone and repeat neither the path nor the token in the query.
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.error_text,
            "outside download refused: plain http is allowed to a loopback address only, not to "
            "192.0.2.1");
}

TEST(OutsideDownloadRule, AddressesItAllows) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : std::initializer_list<Case>{
           {"https://downloads.example.org/agent", true},
           {"HTTPS://192.0.2.1/agent", true},
           {"http://127.0.0.1/agent", true},
           {"http://127.255.3.4:8080/agent", true},
           {"http://[::1]:8080/agent", true},
           {"http://192.0.2.1/agent", false},
           {"http://localhost/agent", false},  // a name, which may resolve anywhere
           {"http://[2001:db8::1]/agent", false},
           {"ftp://127.0.0.1/agent", false},
           {"file:///root/agent", false},
           {"not an address", false},
       }) {
    EXPECT_EQ(outside_download_refusal(url).empty(), allowed) << url;
  }
}

// The host comes back in lower case, without its port and without the brackets of an IPv6 address.
// Text with no host in it gives an empty string and not an error.
TEST(UrlHost, TheHostNameAsPythonGivesIt) {
  EXPECT_EQ(url_host("https://Updates.Example.ORG:8443/singbox/manifest.json"),
            "updates.example.org");
  EXPECT_EQ(url_host("http://127.0.0.1/x"), "127.0.0.1");
  EXPECT_EQ(url_host("https://[2001:DB8::1]:443/"), "2001:db8::1");
  EXPECT_EQ(url_host("not an address"), "");
  EXPECT_EQ(url_host(""), "");
}

TEST_F(OutsideDownload, AnExtraCaFileThatCannotBeLoadedIsNamed) {
  HttpServer server(hello, ca_.issue("127.0.188.7"), "127.0.188.7");
  // Naming a missing file is accepted here; the failure shows in the answer of the next download,
  // before its server is asked for anything.
  set_extra_ca_file(ca_.dir() + "/missing.pem");
  Response r = fetch(server.url());
  EXPECT_FALSE(r.answered());
  EXPECT_EQ(r.error_text, "cannot load the extra CA file " + ca_.dir() + "/missing.pem");
}

// The trust of one extra CA file is parsed once for many downloads, and again as soon as the
// file holds another CA, even when it was rewritten in place: the CA it held before is trusted
// no more.
TEST_F(OutsideDownload, AnExtraCaFileRewrittenWithAnotherCaIsTrustedAsItIsNow) {
  TestCa other;
  // Each server's certificate comes from a different CA, so which of the two answers tells which
  // CA the file is trusted for.
  HttpServer first(hello, ca_.issue("127.0.188.10"), "127.0.188.10");
  HttpServer second(hello, other.issue("127.0.188.11"), "127.0.188.11");
  const std::string file = ca_.dir() + "/extra.pem";
  // Truncates and refills the same file, so neither its path nor its inode changes. The output
  // stream is a temporary that closes at the end of the statement, which puts the content in place
  // before the next download.
  const auto hold = [&](const TestCa& ca) {
    std::ifstream in(ca.ca_file(), std::ios::binary);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << in.rdbuf();
  };
  hold(ca_);
  set_extra_ca_file(file);
  // The second round runs with whatever trust the first one kept, and must give the same answers.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(fetch(first.url()).success()) << i;
    EXPECT_FALSE(fetch(second.url()).answered()) << i;
  }
  hold(other);
  // The file has changed but set_extra_ca_file() was not called again, so the download itself has
  // to notice. A connection kept from the earlier rounds would also make this succeed wrongly.
  Response gone = fetch(first.url());
  EXPECT_FALSE(gone.answered());
  EXPECT_THAT(gone.error_text, HasSubstr("certificate"));
  EXPECT_TRUE(fetch(second.url()).success());
  EXPECT_EQ(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 1u);
}

}  // namespace
}  // namespace tarvo::httpclient

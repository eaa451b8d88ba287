#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "http/tls_start.hpp"
#include "support/output.hpp"
#include "support/temp_root.hpp"
#include "tls_certs.hpp"

namespace tarvo::http::tls {
namespace {

using ::testing::HasSubstr;

class TlsServerTest : public tarvo::testing::TempRootTest {
 protected:
  TlsServerTest() { ::setenv("PANEL_PORT", "0", 1); }
  ~TlsServerTest() override { ::unsetenv("PANEL_PORT"); }

  std::string start() {
    ServerOptions options;
    options.address = "127.0.0.1";
    return tarvo::testing::printed([&] {
      server_ = start_panel_server(
          [](Request& r) { return Response(r.secure ? "secure " + r.path : "plain " + r.path); },
          options);
    });
  }

  std::string base(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port());
  }

  // What openssl s_client reports for a handshake asking for `name`.
  proc::Result handshake(const std::string& name) const {
    return proc::run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_->port()),
         "-servername", name, "-alpn", "http/1.1"},
        {.input = "", .timeout = 15});
  }

  std::unique_ptr<Server> server_;
};

TEST_F(TlsServerTest, EachNameGetsItsCertificateOverOnePort) {
  write_pair("/etc/ssl/tarvocore/live/alpha.test", "alpha.test");
  write_pair("/etc/ssl/tarvocore/live/wildcard.beta.test", "beta.test");
  std::string printed = start();
  ASSERT_TRUE(server_);
  EXPECT_THAT(printed, HasSubstr("--- 🔒 SSL: Server Default is 'alpha.test' ---\n"));
  EXPECT_THAT(printed, HasSubstr("--- 🌐 Starting SNI-Enabled Secure Server on port 0 ---\n"));

  struct Case {
    std::string name, subject;
  };
  for (const Case& c :
       {Case{"alpha.test", "CN = alpha.test"}, Case{"WWW.alpha.test", "CN = alpha.test"},
        Case{"shop.beta.test", "CN = beta.test"}, Case{"unknown.example", "CN = alpha.test"}}) {
    auto result = handshake(c.name);
    EXPECT_FALSE(result.timed_out) << c.name;
    EXPECT_THAT(result.out, HasSubstr("subject=" + c.subject + "\n")) << c.name;
    EXPECT_THAT(result.out, HasSubstr("ALPN protocol: http/1.1")) << c.name;
  }

  httpclient::Client client;
  httpclient::Request request;
  request.url = base("https") + "/page";
  request.verify_tls = false;
  auto response = client.send(request);
  EXPECT_EQ(response.status, 200) << response.error_text;
  EXPECT_EQ(response.body, "secure /page");
}

TEST_F(TlsServerTest, PlainHttpToTheTlsPortEndsQuietly) {
  write_pair("/etc/ssl/tarvocore", "root.test");
  std::string printed = start();
  ASSERT_TRUE(server_);
  EXPECT_THAT(printed, HasSubstr("--- 🔒 SSL: Server Default is ROOT cert ---\n"));
  std::string logged = tarvo::testing::printed([&] {
    httpclient::Client client;
    auto plain = client.get(base("http") + "/x");
    EXPECT_FALSE(plain.success());
    // A client that rejects the self-signed certificate.
    auto verified = client.get(base("https") + "/x");
    EXPECT_FALSE(verified.answered());
  });
  EXPECT_EQ(logged, "");
  httpclient::Client client;
  httpclient::Request request;
  request.url = base("https") + "/still";
  request.verify_tls = false;
  EXPECT_EQ(client.send(request).body, "secure /still");
}

TEST_F(TlsServerTest, WithoutCertificatesThePortServesPlainHttp) {
  std::string printed = start();
  ASSERT_TRUE(server_);
  EXPECT_EQ(printed, "--- ⚠️ NO SSL FOUND. Starting HTTP Server on port 0 ---\n");
  httpclient::Client client;
  EXPECT_EQ(client.get(base("http") + "/p").body, "plain /p");
}

TEST_F(TlsServerTest, StartFailuresPrintTheCriticalLines) {
  start();
  ASSERT_TRUE(server_);
  ::setenv("PANEL_PORT", std::to_string(server_->port()).c_str(), 1);
  std::string port = std::to_string(server_->port());
  std::unique_ptr<Server> second;
  std::string printed = tarvo::testing::printed([&] {
    ServerOptions options;
    options.address = "127.0.0.1";
    second = start_panel_server([](Request&) { return Response("no"); }, options);
  });
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(printed, "--- ⚠️ NO SSL FOUND. Starting HTTP Server on port " + port +
                         " ---\n"
                         "==================================================\n"
                         "!!! ❌ A CRITICAL ERROR OCCURRED during server startup !!!\n"
                         "Error: Port " +
                         port +
                         " is already in use. Kill previous process.\n"
                         "==================================================\n");

  write_pair("/etc/ssl/tarvocore", "root.test");
  root_.write("/etc/ssl/tarvocore/key.pem", "broken");
  ::setenv("PANEL_PORT", "0", 1);
  printed = tarvo::testing::printed(
      [&] { second = start_panel_server([](Request&) { return Response("no"); }, {}); });
  EXPECT_EQ(second, nullptr);
  EXPECT_THAT(printed, HasSubstr("An unexpected error occurred: cannot load private key"));
}

TEST(PanelPort, ReadsTheEnvironment) {
  ::unsetenv("PANEL_PORT");
  EXPECT_EQ(panel_port(), 8090);
  ::setenv("PANEL_PORT", " 9443 ", 1);
  EXPECT_EQ(panel_port(), 9443);
  ::setenv("PANEL_PORT", "abc", 1);
  EXPECT_THROW(panel_port(), std::invalid_argument);
  ::unsetenv("PANEL_PORT");
}

}  // namespace
}  // namespace tarvo::http::tls

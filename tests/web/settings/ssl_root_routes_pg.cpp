// The root certificate routes over HTTP on both engines: multipart uploads of pairs made by the
// real openssl, the certificate folder under the temporary root, and the panel's restart through
// the recording systemctl on the manual clock.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "core/ssl_certificates.hpp"
#include "core/ssl_root_pair.hpp"
#include "db/error_text.hpp"
#include "support/certificate_route_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/tls_pairs.hpp"
#include "web/settings/ssl_root_routes.hpp"

namespace tarvo::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::RouteReply;

const std::string kDir = core::PANEL_SSL_DIR;
const std::string kCert = kDir + "/cert.pem";
const std::string kKey = kDir + "/key.pem";

struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename = "upload.pem";  // none: a plain text field
};

class SslRootRoutesTest : public testing::CertificateRouteTest {
 protected:
  RouteReply upload(const std::vector<Part>& parts, const pyjson::Json& session = admin()) {
    const std::string boundary = "tarvo-test-boundary-5c1e";
    std::string body;
    for (const Part& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      if (p.filename) body += "; filename=\"" + *p.filename + "\"";
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return send("POST", "/upload_ssl", session, body, "multipart/form-data; boundary=" + boundary);
  }
  RouteReply upload(const tarvo::testing::PemPair& pair) {
    return upload({{"cert_file", pair.certificate}, {"key_file", pair.key}});
  }
  static json answer(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

TEST_P(SslRootRoutesTest, UploadInstallsThePairAndRestartsThePanel) {
  const tarvo::testing::PemPair chain = pairs_->chained();
  RouteReply r = upload(chain);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, answer(true, "SSL certificate and key uploaded successfully"));
  EXPECT_EQ(root().mode(kDir), 0700);
  EXPECT_EQ(root().read(kCert), chain.certificate);
  EXPECT_EQ(root().read(kKey), chain.key);
  EXPECT_EQ(root().mode(kCert), 0644);
  EXPECT_EQ(root().mode(kKey), 0600);
  expect_restart();

  // Over the links a path adoption leaves, an expired pair: the links become plain files.
  root().write(kDir + "/cert_20240101_101010.pem", "copy", 0644);
  fs::remove(root().path(kCert));
  fs::remove(root().path(kKey));
  fs::create_symlink("cert_20240101_101010.pem", root().path(kCert));
  fs::create_symlink("key_20240101_101010.pem", root().path(kKey));  // dangling
  const tarvo::testing::PemPair old = pairs_->expired("old.example");
  EXPECT_EQ(upload(old).json, answer(true, web::SSL_UPLOADED_MESSAGE));
  EXPECT_FALSE(fs::is_symlink(root().path(kCert)));
  EXPECT_FALSE(fs::is_symlink(root().path(kKey)));
  EXPECT_EQ(root().read(kCert), old.certificate);
  EXPECT_EQ(root().read(kDir + "/cert_20240101_101010.pem"), "copy");
  EXPECT_FALSE(root().exists(kDir + "/key_20240101_101010.pem"));
  expect_restart();
}

TEST_P(SslRootRoutesTest, RefusedUploadsLeaveTheFolderAsItWas) {
  const tarvo::testing::PemPair one = pairs_->fresh("one.example");
  const tarvo::testing::PemPair other = pairs_->fresh("other.example");
  root().write(kCert, "installed cert", 0644);
  root().write(kKey, "installed key", 0600);
  const char* required = web::SSL_FILES_REQUIRED_MESSAGE;
  struct Case {
    const char* name;
    std::vector<Part> parts;
    const char* message;  // the whole message, or its prefix before OpenSSL's entries
  };
  const Case cases[] = {
      {"no fields", {}, required},
      {"certificate alone", {{"cert_file", one.certificate}}, required},
      {"key left empty in the browser",
       {{"cert_file", one.certificate}, {"key_file", "", ""}},
       required},
      {"certificate as a text field",
       {{"cert_file", one.certificate, std::nullopt}, {"key_file", one.key}},
       required},
      {"key in the certificate field",
       {{"cert_file", one.key}, {"key_file", one.key}},
       "Invalid certificate file: [('"},
      {"chosen but empty certificate",
       {{"cert_file", ""}, {"key_file", one.key}},
       "Invalid certificate file: [('"},
      {"key under a pass phrase",
       {{"cert_file", one.certificate}, {"key_file", pairs_->with_pass_phrase(one.key)}},
       "Invalid private key file: [('"},
      {"key of another pair",
       {{"cert_file", one.certificate}, {"key_file", other.key}},
       "Certificate and key do not match: [('"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply r = upload(c.parts);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["success"], false);
    const std::string message = r.json["message"].is_string() ? r.json["message"] : "";
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
  // A form that is not multipart has no files.
  RouteReply form = call("POST", "/upload_ssl", admin(), {{"cert_file", one.certificate}});
  EXPECT_EQ(form.json, answer(false, required));

  // A failed write: the certificate stays as it was and nothing restarts.
  fs::remove(root().path(kKey));
  fs::create_directory(root().path(kKey));
  RouteReply broken = upload(one);
  EXPECT_EQ(broken.status, 500);
  // The file system's error is told in plain words; its text, the path in it, goes to the log.
  EXPECT_EQ(broken.json,
            answer(false, std::string("Error processing SSL files: ") + db::SYSTEM_FAILURE_WORDS));
  EXPECT_THAT(panel_log(), HasSubstr("cannot replace " + kKey + ": Is a directory"));
  EXPECT_EQ(root().read(kCert), "installed cert");
  EXPECT_EQ(files::list_dir(kDir), (std::vector<std::string>{"cert.pem", "key.pem"}));
  expect_no_restart();
}

TEST_P(SslRootRoutesTest, RemovalRoutesDeleteThePairAndRestart) {
  root().write(kDir + "/cert_20240101_101010.pem", "cert copy");
  root().write(kDir + "/key_20240101_101010.pem", "key copy");
  root().write(kDir + "/live/a.example/cert.pem", "live");
  fs::create_symlink("cert_20240101_101010.pem", root().path(kCert));
  fs::create_symlink("key_20240101_101010.pem", root().path(kKey));
  root().write(core::SSL_RENEWAL_CRON_FILE, "0 3 * * * root renew\n");

  RouteReply manual = call("POST", "/remove_manual_ssl", admin());
  EXPECT_EQ(manual.status, 200);
  EXPECT_EQ(manual.json, answer(true, "Manual SSL certificate removed successfully"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root().path(kCert))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root().path(kKey))));
  EXPECT_EQ(root().read(kDir + "/cert_20240101_101010.pem"), "cert copy");
  EXPECT_EQ(root().read(kDir + "/key_20240101_101010.pem"), "key copy");
  EXPECT_EQ(root().read(kDir + "/live/a.example/cert.pem"), "live");
  EXPECT_TRUE(root().exists(core::SSL_RENEWAL_CRON_FILE));
  expect_restart();

  // Nothing left but the renewal schedule: the same answer, and the restart still comes.
  RouteReply acme = call("POST", "/remove_letsencrypt", admin());
  EXPECT_EQ(acme.status, 200);
  EXPECT_EQ(acme.json, answer(true, "Let's Encrypt certificate removed successfully"));
  EXPECT_FALSE(root().exists(core::SSL_RENEWAL_CRON_FILE));
  expect_restart();

  // A folder at cert.pem: the key stays and nothing restarts.
  fs::create_directory(root().path(kCert));
  root().write(kKey, "key");
  for (const char* path : {"/remove_manual_ssl", "/remove_letsencrypt"}) {
    SCOPED_TRACE(path);
    RouteReply broken = call("POST", path, admin());
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.json, answer(false, std::string("Error removing certificate: ") +
                                             db::SYSTEM_FAILURE_WORDS));
    EXPECT_THAT(panel_log(), HasSubstr("cannot remove " + kCert + ": Is a directory"));
  }
  EXPECT_EQ(root().read(kKey), "key");
  expect_no_restart();
}

TEST_P(SslRootRoutesTest, OnlyTheMainAdminsSessionGetsThrough) {
  const tarvo::testing::PemPair one = pairs_->fresh("one.example");
  const pyjson::Json others[] = {
      seller(sub_admin()),
      pyjson::Json{{"logged_in", false}, {"user_role", "main_admin"}},
      pyjson::Json{{"user_role", "main_admin"}},
      pyjson::Json{{"logged_in", true}},
  };
  for (const pyjson::Json& session : others) {
    SCOPED_TRACE(session.dump());
    EXPECT_EQ(upload({{"cert_file", one.certificate}, {"key_file", one.key}}, session).json,
              answer(false, "Unauthorized"));
    for (const char* path : {"/remove_manual_ssl", "/remove_letsencrypt"}) {
      RouteReply r = call("POST", path, session);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.json, answer(false, "Unauthorized"));
    }
  }
  EXPECT_EQ(call("GET", "/upload_ssl", admin()).status, 405);
  EXPECT_FALSE(root().exists(kDir));

  // The refusal comes before the body: announced, never sent.
  const std::string seller_cookie = cookie(seller(sub_admin("other")));
  for (const char* path : {"/upload_ssl", "/remove_manual_ssl", "/set_ssl_paths"}) {
    tarvo::testing::RawReply raw = tarvo::testing::raw_exchange(
        "127.0.0.1", server_->port(),
        std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + seller_cookie +
            "\r\nX-CSRFToken: " + kToken +
            "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 1000000\r\n\r\n",
        std::chrono::seconds(5));
    EXPECT_TRUE(raw.bytes.starts_with("HTTP/1.1 401")) << path << "\n" << raw.bytes;
    EXPECT_FALSE(raw.timed_out) << path;
  }
  expect_no_restart();
}

TARVO_ON_BOTH_ENGINES(SslRootRoutesTest);

}  // namespace
}  // namespace tarvo::app

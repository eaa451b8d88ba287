// The OpenVPN client script for real, under a temporary root against a throw-away PKI, through
// the panel's command builder and runner; and the builder's refusal of unsafe names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_root.hpp"
#include "support/tools.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::users {
namespace {

using tarvo::testing::kPkiDir;
using tarvo::testing::pki_status;

// Neither OpenVPN tool is run here, so this is a plain test that doesn't skip when they are
// missing. The temporary root matters for the commands, which name the script by its real path
// under it; the profile and ccd paths are expected without that prefix.
TEST(OpenvpnClientFilesTest, PathsAndCommandsOnlyForSafeNames) {
  tarvo::testing::TempRoot root;
  OpenvpnClientFiles files = openvpn_client_files("al.ice-1_x");
  EXPECT_EQ(files.script_profile, "/root/al.ice-1_x.ovpn");
  EXPECT_EQ(files.stored_profile, "/root/ovpnfiles/al.ice-1_x.ovpn");
  EXPECT_EQ(files.ccd_file, "/etc/openvpn/server/ccd/al.ice-1_x");
  const std::string script = root.path("/root/openvpn.sh");
  EXPECT_EQ(files.add_command(), (std::vector<std::string>{script, "--addclient", "al.ice-1_x"}));
  EXPECT_EQ(files.revoke_command(),
            (std::vector<std::string>{script, "--revokeclient", "al.ice-1_x", "-y"}));
  // The list covers an empty name, directory entries, path separators, a space, a shell separator,
  // a trailing newline, a length of 65 and letters outside ASCII. A name becomes part of file
  // paths and of a command line, so the refusal has to come before any of them is built.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../etc/passwd", "a/b", "a b", "x;y", "name\n",
                                std::string(65, 'a'), "\xd8\xb9\xd9\x84\xdb\x8c"}) {
    EXPECT_THROW(openvpn_client_files(bad), UnsafeUsername) << bad;
  }
}

class OpenvpnScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    // tls_auth_ is read at this moment, so a derived fixture has to set it before it calls this
    // SetUp.
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root_, tls_auth_));
  }
  proc::Result add(const std::string& name) {
    return add_openvpn_client(openvpn_client_files(name));
  }
  proc::Result revoke(const std::string& name) {
    return revoke_openvpn_client(openvpn_client_files(name));
  }
  // The text between <tag> and </tag> of a profile.
  static std::string inline_block(const std::string& profile, const std::string& tag) {
    std::size_t open = profile.find("<" + tag + ">\n");
    std::size_t close = profile.find("</" + tag + ">\n");
    if (open == std::string::npos || close == std::string::npos) return "";
    // Steps over the opening tag: two brackets and a newline add 3 to the name, so "ca" takes 5
    // characters. The newline before the closing tag stays in the result, which lets a block be
    // compared byte for byte with the PEM file it came from.
    open += tag.size() + 3;
    return profile.substr(open, close - open);
  }
  std::string profile(const std::string& name) { return root_.read("/root/" + name + ".ovpn"); }
  // Reads the copy in the server's directory, not the one easy-rsa keeps inside the PKI, so a
  // revocation shows up here only once the new list has been copied over.
  std::string crl_text() {
    return tarvo::testing::tool_output({"openssl", "crl", "-noout", "-text", "-in",
                                        root_.path("/etc/openvpn/server/crl.pem")})
        .value_or("");
  }

  bool tls_auth_ = false;
  tarvo::testing::TempRoot root_;
};

TEST_F(OpenvpnScriptTest, AddClientWritesAProfileWithTheIssuedCertificateInline) {
  // The streamed call is evaluated only if the assertion fails; on success alice is added exactly
  // once, which the refusal further down relies on.
  ASSERT_TRUE(add("alice").ok()) << add("alice").err;
  std::string text = profile("alice");
  // client-common.txt is written without a final newline, so the line break before the CA block
  // has to come from the script. Without it the tag would be glued to "verb 3".
  EXPECT_TRUE(text.starts_with(std::string(tarvo::testing::kClientCommon) + "\n<ca>\n")) << text;
  EXPECT_EQ(root_.mode("/root/alice.ovpn"), 0600);
  EXPECT_EQ(pki_status(root_, "alice"), "V");
  EXPECT_EQ(inline_block(text, "ca"), root_.read(std::string(kPkiDir) + "/ca.crt"));
  EXPECT_EQ(inline_block(text, "key"), root_.read(std::string(kPkiDir) + "/private/alice.key"));
  EXPECT_NE(inline_block(text, "tls-crypt").find("-----BEGIN OpenVPN Static key V1-----"),
            std::string::npos);
  EXPECT_EQ(text.find("<tls-auth>"), std::string::npos);
  // The inline certificate is alice's, issued by the CA, for client use.
  root_.write("/tmp/cert.pem", inline_block(text, "cert"));
  auto verified = tarvo::testing::tool_output(
      {"openssl", "verify", "-purpose", "sslclient", "-CAfile",
       root_.path(std::string(kPkiDir) + "/ca.crt"), root_.path("/tmp/cert.pem")});
  ASSERT_TRUE(verified.has_value());
  auto subject = tarvo::testing::tool_output(
      {"openssl", "x509", "-noout", "-subject", "-in", root_.path("/tmp/cert.pem")});
  // The comparison is with the exact text openssl prints, spacing and final newline included.
  EXPECT_EQ(subject.value_or(""), "subject=CN = alice\n");

  // A second client of the same name is refused and the profile stays.
  proc::Result again = add("alice");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_EQ(profile("alice"), text);
}

TEST_F(OpenvpnScriptTest, RevokeRenewsTheCrlAndFreesTheName) {
  ASSERT_TRUE(add("bob").ok());
  auto serial = tarvo::testing::tool_output({"openssl", "x509", "-noout", "-serial", "-in",
                                             root_.path(std::string(kPkiDir) + "/issued/bob.crt")});
  ASSERT_TRUE(serial.has_value());
  // openssl prints a line such as "serial=4F2A"; taking the text after '=' and dropping the
  // newline leaves "4F2A", the form to look for in the CRL text.
  std::string hex = serial->substr(serial->find('=') + 1);
  hex.pop_back();
  // The serial must be absent before the revocation, or finding it afterwards would prove nothing.
  EXPECT_EQ(crl_text().find(hex), std::string::npos);

  proc::Result revoked = revoke("bob");
  ASSERT_TRUE(revoked.ok()) << revoked.err;
  EXPECT_EQ(pki_status(root_, "bob"), "R");
  EXPECT_NE(crl_text().find(hex), std::string::npos);
  // The list has to stay readable to processes that do not run as its owner.
  EXPECT_EQ(root_.mode("/etc/openvpn/server/crl.pem"), 0644);
  // The name can be issued again.
  EXPECT_TRUE(add("bob").ok());
  // pki_status keeps the last matching index line, so the new certificate's "V" wins over an
  // earlier "R" of the same name.
  EXPECT_EQ(pki_status(root_, "bob"), "V");
}

TEST_F(OpenvpnScriptTest, ACertificateBroughtBackAfterItsRevocationCountsAsRevoked) {
  ASSERT_TRUE(add("dave").ok());
  const std::string pki = kPkiDir;
  const std::string crt = root_.read(pki + "/issued/dave.crt");
  const std::string key = root_.read(pki + "/private/dave.key");
  ASSERT_TRUE(revoke("dave").ok());
  // The files come back, as a restore brings them, while the index holds them as revoked.
  root_.write(pki + "/issued/dave.crt", crt);
  root_.write(pki + "/private/dave.key", key);
  // Taken after the first revocation, so the comparison below shows that revoking again adds no
  // line and changes none, although the command succeeds.
  const std::string index = root_.read(pki + "/index.txt");

  proc::Result again = revoke("dave");
  ASSERT_TRUE(again.ok()) << again.err;
  EXPECT_NE(again.out.find("Client \"dave\" was revoked already"), std::string::npos) << again.out;
  EXPECT_EQ(root_.read(pki + "/index.txt"), index);
  // Success alone is not enough: the restored certificate and key must be gone again, as leftovers
  // could block the next issue of the name.
  EXPECT_FALSE(root_.exists(pki + "/issued/dave.crt"));
  EXPECT_FALSE(root_.exists(pki + "/private/dave.key"));
  // The name is free for a new certificate.
  ASSERT_TRUE(add("dave").ok());
  EXPECT_EQ(pki_status(root_, "dave"), "V");
  EXPECT_NE(root_.read(pki + "/issued/dave.crt"), crt);
}

TEST_F(OpenvpnScriptTest, RefusalsLeaveThePkiAlone) {
  const std::string script = root_.path("/root/openvpn.sh");
  std::string index = root_.read(std::string(kPkiDir) + "/index.txt");
  // Revoking an unknown client, or without -y and no answer, fails.
  EXPECT_EQ(revoke("nobody").exit_code, 1);
  ASSERT_TRUE(add("carol").ok());
  // Read again because adding carol changes the index; from here on nothing may alter it, neither
  // the unanswered revocation nor the bad command lines.
  index = root_.read(std::string(kPkiDir) + "/index.txt");
  proc::Result asked = run_openvpn_client_script({script, "--revokeclient", "carol"}, 30);
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_NE(asked.err.find("aborted"), std::string::npos);
  EXPECT_EQ(pki_status(root_, "carol"), "V");
  // Names the panel would never pass, and bad command lines.
  struct Case {
    std::vector<std::string> args;
    // Status 1 stands for a well-formed command that is refused, 2 for a command line the script
    // doesn't accept. An empty first argument gives 2, while no argument at all takes the
    // installer's path and gives 1.
    int status;
  } cases[] = {
      {{"--addclient", "../../etc/x"}, 1},
      {{"--addclient", "a b"}, 1},
      {{"--addclient", "-rf"}, 1},
      {{"--revokeclient", "../carol", "-y"}, 1},
      {{"--addclient"}, 2},
      {{"--revokeclient", "carol", "-n"}, 2},
      {{"--bogus", "x"}, 2},
      {{""}, 2},
      // No arguments is the server installer, which finds no answers and changes nothing.
      {{}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The last argument labels a failing case; for the case without arguments that is the script's
    // own path.
    EXPECT_EQ(run_openvpn_client_script(argv, 30).exit_code, c.status) << argv.back();
  }
  EXPECT_EQ(root_.read(std::string(kPkiDir) + "/index.txt"), index);
  EXPECT_FALSE(root_.exists("/etc/x.ovpn"));
}

TEST_F(OpenvpnScriptTest, MissingSetUpIsAFailure) {
  std::filesystem::remove(root_.path("/etc/openvpn/server/client-common.txt"));
  proc::Result r = add("dave");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("client-common.txt"), std::string::npos);
  EXPECT_FALSE(root_.exists("/root/dave.ovpn"));
  // The template is put back so that the second failure can come only from the missing PKI.
  root_.write("/etc/openvpn/server/client-common.txt", tarvo::testing::kClientCommon);
  std::filesystem::remove_all(root_.path(kPkiDir));
  EXPECT_NE(add("dave").err.find("no PKI"), std::string::npos);
}

// Runs the same set-up with ta.key in place of tc.key. The flag goes first because the base SetUp
// passes it on when it builds the server.
class OpenvpnScriptTlsAuthTest : public OpenvpnScriptTest {
 protected:
  void SetUp() override {
    tls_auth_ = true;
    OpenvpnScriptTest::SetUp();
  }
};

TEST_F(OpenvpnScriptTlsAuthTest, ServerWithTlsAuthGivesKeyDirectionAndTlsAuth) {
  ASSERT_TRUE(add("erin").ok());
  std::string text = profile("erin");
  EXPECT_EQ(text.find("<tls-crypt>"), std::string::npos);
  // One search string pins the order: the key direction stands between the client's key and the
  // static key block. The client uses direction 1, the counterpart of 0 on the server.
  EXPECT_NE(text.find("</key>\nkey-direction 1\n<tls-auth>\n-----BEGIN OpenVPN Static key V1-----"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("-----END OpenVPN Static key V1-----\n</tls-auth>\n"));
}

}  // namespace
}  // namespace tarvo::users

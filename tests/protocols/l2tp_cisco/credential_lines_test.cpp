// The credential files' writers and a stored password or key that holds a character ending or
// rewriting its line: chap-secrets, ocpasswd, ipsec.secrets and the L2TP installer each refuse
// it, naming the user (or the key) and the field, and the file stays as it was.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/line_field.hpp"
#include "credential_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// Each text with the name the refusal gives it. The NUL is built by count, because the literal
// "\0" would convert to an empty string; the last two are the UTF-8 bytes of their characters.
const std::pair<std::string, const char*> kBreakers[] = {
    {"\n", "a line feed"},
    {"\r", "a carriage return"},
    {std::string(1, '\0'), "a NUL"},
    {"\xe2\x80\xa8", "a line separator (U+2028)"},
    {"\xc2\x85", "the control character U+0085"},
};

using CredentialLinesTest = CredentialFileTest;

TEST_F(CredentialLinesTest, APasswordThatWouldBreakItsLineIsRefusedByName) {
  using Writer =
      bool (*)(const std::string&, const std::optional<std::string>&, const std::string&);
  // Both writers share one signature, so the same checks run on either file.
  const std::pair<const char*, Writer> writers[] = {
      {L2TP_CHAP_SECRETS_PATH, manage_l2tp_user_local_single},
      {CISCO_OCPASSWD_PATH, manage_cisco_user_local_single},
  };
  for (const auto& [path, writer] : writers) {
    root_.write(path, "# kept\n", 0600);
    for (const auto& [breaker, named] : kBreakers) {
      SCOPED_TRACE(std::string(path) + ": " + named);
      // The text after the breaker is what would land on a line of its own. It also serves as a
      // marker: finding it in the log would mean that part of the password was printed.
      EXPECT_FALSE(writer("alice", "pw" + breaker + "mallory", "add"));
      EXPECT_EQ(root_.read(path), "# kept\n");
      EXPECT_NE(log_text().find("user alice: password holds " + std::string(named) +
                                ", which cannot stand on a line of a credential file"),
                std::string::npos)
          << log_text();
      // The reason can be had without a write. Here the breaker is the last character, so one at
      // the very end is refused too.
      EXPECT_EQ(change_refusal("alice", "pw" + breaker, "update", true),
                "user alice: password holds " + std::string(named) +
                    ", which cannot stand on a line of a credential file");
    }
    EXPECT_EQ(log_text().find("mallory"), std::string::npos);
    // The sound password is written.
    EXPECT_TRUE(writer("alice", std::string("pw"), "add"));
    // Shows that the refusals came from the character and not from a writer that refuses
    // everything.
    EXPECT_NE(root_.read(path).find("alice"), std::string::npos);
  }
}

TEST_F(CredentialLinesTest, AnIpsecKeyThatWouldBreakItsLineWritesNothing) {
  root_.write(IPSEC_SECRETS, ": PSK \"old\"\n", 0600);
  root_.write(L2TP_INSTALLER, "#!/bin/bash\nIPSEC_PSK=\"old\"\n");
  for (const auto& [breaker, named] : kBreakers) {
    SCOPED_TRACE(named);
    // The common start of both messages; the ending differs, as the installer's line is called a
    // remote command.
    const std::string words = "the main server: the IPsec PSK holds " + std::string(named) +
                              ", which cannot stand on a line of ";
    try {
      // These two writers throw instead of returning false, so the line after the call is reached
      // only when nothing was refused. An exception of another type is not caught here and fails
      // the test.
      write_ipsec_secrets("new" + breaker + "%any : PSK \"x\"");
      ADD_FAILURE() << "no refusal";
    } catch (const line_text::FieldRefused& e) {
      EXPECT_EQ(std::string(e.what()), words + "a credential file");
    }
    try {
      set_installer_psk("new" + breaker + "rm -rf /");
      ADD_FAILURE() << "no refusal";
    } catch (const line_text::FieldRefused& e) {
      EXPECT_EQ(std::string(e.what()), words + "a remote command");
    }
    // Both files are compared after both calls, in each round, so a partial write shows up beside
    // the character that led to it.
    EXPECT_EQ(root_.read(IPSEC_SECRETS), ": PSK \"old\"\n");
    EXPECT_EQ(root_.read(L2TP_INSTALLER), "#!/bin/bash\nIPSEC_PSK=\"old\"\n");
  }
  // A sound key still goes through after all the refusals and replaces the old one.
  write_ipsec_secrets("new");
  EXPECT_EQ(root_.read(IPSEC_SECRETS), ": PSK \"new\"\n");
}

}  // namespace
}  // namespace tarvo::l2tp_cisco

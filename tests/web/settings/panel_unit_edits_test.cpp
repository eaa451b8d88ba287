// The edits of the panel's unit text, over units of every form: the port (PANEL_PORT=
// assignments, ExecStart= --port words) and the admin credential lines; and the credential
// rewrite of the unit file itself.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/panel_unit.hpp"
#include "support/temp_root.hpp"
#include "web/settings/admin_credentials.hpp"
#include "web/settings/panel_port_change.hpp"

namespace tarvo::web {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The outcome hangs on what stands after PANEL_PORT= or --port: digits are replaced, while an
// empty value or one such as abc or x8090 does not count. Assignments are found by text, not by
// unit syntax, so the one in a # comment turns from 1 into 2053 as well.
TEST(PanelPortUnitEdit, EveryAssignmentElseTheExecStartWord) {
  struct Case {
    const char* unit;
    optional<string> after;  // nullopt: the unit names no port that can be changed
  } cases[] = {
      {"[Service]\nEnvironment=PANEL_PORT=8090\n", "[Service]\nEnvironment=PANEL_PORT=2053\n"},
      {"Environment=A=1 PANEL_PORT=8090 B=2\n# PANEL_PORT=1\n",
       "Environment=A=1 PANEL_PORT=2053 B=2\n# PANEL_PORT=2053\n"},
      // Assignments win: the ExecStart word stays as it is.
      {"Environment=PANEL_PORT=8090\nExecStart=/bin/p --port 8090\n",
       "Environment=PANEL_PORT=2053\nExecStart=/bin/p --port 8090\n"},
      // No assignment: the word after --port changes, the rest of the line as it was.
      {"[Service]\n  ExecStart=/bin/p  --port\t8090 --x 1\r\nExecStartPre=/bin/q --port 7\n",
       "[Service]\n  ExecStart=/bin/p  --port\t2053 --x 1\r\nExecStartPre=/bin/q --port 7\n"},
      {"ExecStart=/bin/p --port 80 --port 81", "ExecStart=/bin/p --port 2053 --port 2053"},
      // Neither form.
      {"[Service]\nEnvironment=PANEL_PORT=\nExecStart=/bin/p --port\n", nullopt},
      {"Environment=PANEL_PORT=abc\nExecStart=/bin/p --port x8090\n", nullopt},
      {"ExecStartPre=/bin/p --port 8090\n", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // The whole text is compared, so double spaces, the tab after --port, the CR and a missing
    // last line end must all survive the edit.
    EXPECT_EQ(unit_with_panel_port(c.unit, 2053), c.after);
  }
}

// A given value replaces its recognised line or, if there is none, is added to [Service]; username
// and password are handled independently of each other.
TEST(AdminCredentialUnitEdit, RecognisedLinesReplacedMissingOnesAdded) {
  // The password text is written as passed: the 64 letters given here come back unchanged in
  // pass_line, so any hashing has to be done before the call.
  const optional<string> name = "bob", digest = string(64, 'a');
  const string pass_line = "Environment=ADMIN_PASSWORD=" + string(64, 'a');
  struct Case {
    const char* trace;
    string unit;
    // nullopt and an empty string both mean "leave this value alone", so an empty password does
    // not blank the stored one.
    optional<string> username, password;
    // In the unrecognised case the old lines are indented, quoted or shared with another
    // assignment. The new lines land below them but before the blank line that ends the section.
    // systemd lets a later assignment of a variable override an earlier one, so the added values
    // take effect.
    string after;
  } cases[] = {
      {"both lines, CR LF and lone CR ends become LF",
       "[Service]\r\nEnvironment=ADMIN_USERNAME=admin\rEnvironment=ADMIN_PASSWORD=clear\r\n"
       "Environment=PANEL_PORT=8090\n",
       name, digest,
       "[Service]\nEnvironment=ADMIN_USERNAME=bob\n" + pass_line +
           "\nEnvironment=PANEL_PORT=8090\n"},
      {"absent and empty values leave their lines",
       "[Service]\nEnvironment=ADMIN_USERNAME=admin\nEnvironment=ADMIN_PASSWORD=x\n", nullopt,
       string(), "[Service]\nEnvironment=ADMIN_USERNAME=admin\nEnvironment=ADMIN_PASSWORD=x\n"},
      {"a replaced last line gets its line end", "[Service]\nEnvironment=ADMIN_USERNAME=admin",
       name, nullopt, "[Service]\nEnvironment=ADMIN_USERNAME=bob\n"},
      {"another last line keeps its missing end",
       "[Service]\nEnvironment=ADMIN_USERNAME=admin\nUser=root", name, nullopt,
       "[Service]\nEnvironment=ADMIN_USERNAME=bob\nUser=root"},
      {"unrecognised lines stay; the values go to the end of [Service]",
       "[Unit]\nDescription=p\n[Service]\n  Environment=ADMIN_USERNAME=admin\n"
       "Environment=\"ADMIN_USERNAME=admin\"\nEnvironment=PANEL_PORT=8090 ADMIN_USERNAME=admin\n"
       "\n[Install]\nWantedBy=multi-user.target\n",
       name, digest,
       "[Unit]\nDescription=p\n[Service]\n  Environment=ADMIN_USERNAME=admin\n"
       "Environment=\"ADMIN_USERNAME=admin\"\nEnvironment=PANEL_PORT=8090 ADMIN_USERNAME=admin\n"
       "Environment=ADMIN_USERNAME=bob\n" +
           pass_line + "\n\n[Install]\nWantedBy=multi-user.target\n"},
      {"added at the very end, the last line gets its end",
       "[Service]\nEnvironment=ADMIN_USERNAME=admin\nUser=root", nullopt, digest,
       "[Service]\nEnvironment=ADMIN_USERNAME=admin\nUser=root\n" + pass_line + "\n"},
      {"no [Service] section: one is added", "[Unit]\nDescription=p\n", name, nullopt,
       "[Unit]\nDescription=p\n[Service]\nEnvironment=ADMIN_USERNAME=bob\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(unit_with_credentials(c.unit, c.username, c.password), c.after);
  }
}

// Names go unquoted into an Environment= line, so a name is acceptable when systemd would read it
// back unchanged.
TEST(AdminCredentialUnitEdit, AcceptableNames) {
  // An equals sign inside the name does no harm, because the variable ends at the first one:
  // ADMIN_USERNAME=a=b gives a=b.
  for (const char* name : {"bob", "Ädmin-ß_1", "a=b", "x\x7f"}) {
    EXPECT_TRUE(acceptable_admin_username(name)) << name;
  }
  // Whitespace would split the assignment or start a new line, quotes and backslashes are parsed
  // by systemd, and % opens a specifier.
  for (const char* name : {"", "a b", "a\tb", "a\nb", "\"a\"", "it's", "a\\b", "100%", " a"}) {
    EXPECT_FALSE(acceptable_admin_username(name)) << name;
  }
}

class ServiceEnvTest : public testing::TempRootTest {};

TEST_F(ServiceEnvTest, WrittenPrivateWithTheOwnerKeptAlsoWhenUnchanged) {
  const string unit = "[Service]\nEnvironment=ADMIN_USERNAME=admin\n";
  // Starts with wider rights than expected at the end, so that the 0600 below can only come from
  // the call.
  root_.write(core::PANEL_UNIT_FILE, unit, 0644);
  const string real = root_.path(core::PANEL_UNIT_FILE);
  // Giving a file to another user needs root rights; without them the test stops here.
  ASSERT_EQ(::chown(real.c_str(), 1234, 1234), 0);
  // With no arguments neither credential changes, yet the file must still get its private mode.
  update_systemd_service_env();
  EXPECT_EQ(root_.read(core::PANEL_UNIT_FILE), unit);
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 1234u);

  // A missing unit is reported by an exception and not created from nothing.
  std::filesystem::remove(real);
  EXPECT_THROW(update_systemd_service_env("bob"), std::system_error);
}

}  // namespace
}  // namespace tarvo::web

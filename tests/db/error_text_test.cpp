// How an error's text reaches a reply: the system's own words (an errno, a command line with its
// exit status, a file system error) are said plainly, an error meant for the reader stays.
#include "db/error_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tarvo::db {
namespace {

TEST(ShownErrorText, SystemWordsAreSaidPlainlyAndOtherTextsStay) {
  const std::string plain = SYSTEM_FAILURE_WORDS;
  struct Case {
    std::string what;
    std::string shown;
  };
  for (const Case& c : {
           Case{"[Errno 2] No such file or directory: '/usr/local/bin/tarvo-singbox'", plain},
           Case{"[Errno 111] Connection refused", plain},
           Case{"Command '['systemctl', 'restart', 'ocserv']' returned non-zero exit status 1.",
                plain},
           Case{"This relay already has a tunnel on public port 443.",
                "This relay already has a tunnel on public port 443."},
           Case{"Command 'x' was refused", "Command 'x' was refused"},
       }) {
    EXPECT_EQ(shown_error_text(std::runtime_error(c.what)), c.shown) << c.what;
  }
  const std::filesystem::filesystem_error missing(
      "cannot open", "/etc/tarvo-relay/haproxy.cfg",
      std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(shown_error_text(missing), plain);
  EXPECT_EQ(shown_error_text(std::system_error(std::make_error_code(std::errc::permission_denied))),
            plain);
}

}  // namespace
}  // namespace tarvo::db

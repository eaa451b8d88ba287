#pragma once
// The writers' side of the line rule (base/line_text.hpp): a stored field that a writer is about
// to put on a line of a client profile, a server configuration, a credential file or a command is
// refused there when it holds a character that would end or rewrite the line, whatever road the
// field came by (a form, the API, a restore, a row written by hand, an older version's database).
// The refusal names the row and the field, so an operator can find and mend them:
//   node 3 (n1): ip_address holds a line feed, which cannot stand on a line of a client profile
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::line_text {

// What a writer writes, as a refusal names it.
inline constexpr std::string_view CLIENT_PROFILE = "a client profile";
inline constexpr std::string_view SHARE_LINK = "a share link";
inline constexpr std::string_view LINK_LIST = "a list of links";
inline constexpr std::string_view SERVER_CONFIGURATION = "a server configuration";
inline constexpr std::string_view CREDENTIAL_FILE = "a credential file";
inline constexpr std::string_view REMOTE_COMMAND = "a remote command";

// A refused field. what() is the whole sentence; the row's name in it is shown as the log shows
// names (log::shown), so the sentence itself stands on one line wherever it goes.
class FieldRefused : public std::runtime_error {
 public:
  FieldRefused(std::string row, std::string field, std::string_view breaker,
               std::string_view writing);
  const std::string& row() const noexcept { return row_; }
  const std::string& field() const noexcept { return field_; }

 private:
  std::string row_;
  std::string field_;
};

// "<kind> <id> (<name>)", e.g. "node 3 (n1)", and "<kind> <name>", e.g. "user alice": the name
// as log::shown shows it.
std::string row_name(std::string_view kind, int64_t id, std::string_view name);
std::string row_name(std::string_view kind, std::string_view name);

// Throws FieldRefused when `value` holds a character that ends or rewrites a line
// (line_breaker), for the field `field` of the row `row` on a line of `writing`.
void require_on_line(std::string_view row, std::string_view field, std::string_view value,
                     std::string_view writing);

// The same refusal's sentence, or nothing when the value can stand on its line: for a writer of
// many rows that leaves the refused row out, names it in the log and goes on with the others.
std::optional<std::string> line_refusal(std::string_view row, std::string_view field,
                                        std::string_view value, std::string_view writing);

}  // namespace tarvo::line_text

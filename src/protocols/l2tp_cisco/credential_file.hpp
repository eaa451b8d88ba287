#pragma once
// What the L2TP and Cisco credential files share: reading their lines, the locked in-place
// rewrite, and the check of what may go into them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {

// The lines of a file read as text: "\r\n" and a lone "\r" read as "\n", every line keeps its
// "\n", and a last line without a line end stays without one.
std::vector<std::string> read_lines(std::string_view text);

// Appends an entry line; a last line without a line end gets one first, so the two stay apart.
void append_entry(std::vector<std::string>& lines, std::string entry);

// Nothing is left of the line once whitespace (Python's str.strip()) is removed.
bool is_blank(std::string_view line);

// The first field of a line whose fields are separated by runs of whitespace (Python's
// line.split()[0]); empty for a blank line.
std::string_view first_field(std::string_view line);

// The line, after its leading whitespace, begins with `field` followed by whitespace or its end:
// for a field without whitespace the same as first_field(line) == field, and it also finds a
// quoted field that holds whitespace.
bool starts_with_field(std::string_view line, std::string_view field);

using LineEdit = std::function<std::vector<std::string>(std::vector<std::string>)>;

// Rewrites a credential file in place under an exclusive flock on the file itself, waiting for
// the lock as long as it takes. A missing folder is made with its parents; a missing file is
// created with mode 0600 holding `initial` (it appears with that content at once). `edit` gets
// the file's lines and returns the lines to write; they are always written and fsynced, also
// when nothing changed. When a write after the truncation fails, the original bytes are put
// back. Any failure throws, with a text that names the file. Callers of this process that
// change the same file at the same time may have their edits written by one rewrite, each edit
// given the lines the one before it left; each call still returns once its change is written.
void rewrite_credential_file(std::string_view path, std::string_view initial, const LineEdit& edit);

// Why a change may not reach a credential file, or nullopt when it may. "add" and "update": the
// user name must pass the safe-name rule, a password must be free of quotes, colons and control
// characters, and when `password_required` also non-empty; a password that would break its line
// is refused in the words of line_text::FieldRefused ("user <name>: password holds ..."). "delete"
// takes every name that a line of the file can hold, whatever rules the name was added under (an
// older database, a restore): not empty, no line break or NUL, and no colon where
// `colon_ends_name`. Any other action than "add", "update" and "delete" is refused too.
std::optional<std::string> change_refusal(const std::string& username,
                                          const std::optional<std::string>& password,
                                          const std::string& action, bool password_required,
                                          bool colon_ends_name = false);

// A bulk change of the file named `file` ("L2TP", "Cisco") in which change_refusal() refuses an
// entry: logs "Error in bulk <file> file update: <n> of <m> changes refused ..." and returns
// true, so that nothing is written and the per-user fallback finds the refused users.
bool bulk_changes_refused(const FileOpMap& ops, bool password_required, std::string_view file,
                          bool colon_ends_name = false);

}  // namespace tarvo::l2tp_cisco

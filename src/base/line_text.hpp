#pragma once
// Whether a stored text can stand on one line of a file the panel writes (a client profile, a
// server configuration, a credential file) or in one argument of a remote command: a line feed, a
// carriage return or another control character there would end the line or rewrite it, and the
// rest of the text would be read as a directive of its own. The one place that says which
// characters do that; the writers refuse such a text, the forms and the restore refuse to store
// one.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::line_text {

// The first character of `text` that ends or rewrites a line, in words ("a line feed", "a
// carriage return", "a NUL", "a tab", "the control character U+001B"), or nothing. Those are
// the C0 controls (the tab included), DEL, the C1 controls, U+2028 and U+2029. Bytes that are
// not UTF-8 are not its concern (each is read as one byte of its own).
std::optional<std::string> line_breaker(std::string_view text);
inline bool breaks_line(std::string_view text) {
  return line_breaker(text).has_value();
}

// The same for free text kept on lines of its own (notes, a ticket's message, the operator's own
// extra lines): line feeds, carriage returns and tabs belong there; NUL and every other control
// character do not.
std::optional<std::string> stray_control(std::string_view text);

}  // namespace tarvo::line_text

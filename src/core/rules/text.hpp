#pragma once
// The rules of the panel's stored texts that every road writing a column applies (the forms, the
// REST API, the restore): one line for a text the panel writes on a line of a file or a command,
// free text for notes and messages, and a name of the set a column allows. Each rule answers
// nothing for a value it takes, and its refusal in words ("<field> must ...") otherwise.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::rules {

using Refusal = std::optional<std::string>;

// The value as a refusal shows it: quoted, cut to 40 characters.
std::string shown(std::string_view text);

// A text of one line: no line feed, carriage return, tab or other control character
// (line_text::line_breaker).
Refusal one_line(std::string_view field, std::string_view text);
// Free text kept on lines of its own: line breaks and tabs, but no NUL or other control character
// (line_text::stray_control).
Refusal free_text(std::string_view field, std::string_view text);
// One of `names`, exactly.
Refusal one_of(std::string_view field, std::string_view text,
               std::initializer_list<std::string_view> names);

}  // namespace tarvo::rules

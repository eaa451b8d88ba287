#pragma once
// The characters of the writers' tables: each ends or rewrites a line of a profile, a
// configuration, a credential file or a command, with the words a refusal names it by.
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

// A line feed, a carriage return and a NUL.
inline const std::vector<std::pair<std::string, const char*>> kLineBreakers = {
    {"\n", "a line feed"}, {"\r", "a carriage return"}, {std::string(1, '\0'), "a NUL"}};

// PostgreSQL text holds no NUL: a stored NUL is a road of SQLite's alone.
inline bool is_nul(const std::string& breaker) {
  return breaker == std::string(1, '\0');
}

// A refusal's sentence: "<row>: <field> holds <named>, which cannot stand on a line of <what>".
inline std::string refusal_words(const std::string& row, const std::string& field,
                                 const std::string& named, const std::string& what) {
  return row + ": " + field + " holds " + named + ", which cannot stand on a line of " + what;
}

}  // namespace tarvo::testing

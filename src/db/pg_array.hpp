#pragma once
// The text form of a PostgreSQL array, bound as one parameter and cast in the statement
// ("= ANY(CAST(:names AS text[]))"): any number of values in one value, never in the SQL.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::db {

// {"a","b \"c\"",""}: every element quoted, its '"' and '\' escaped, so that array input reads
// back each text as it is (commas, braces, spaces, NULL and the empty text included).
std::string pg_text_array(const std::vector<std::string>& items);
// {1,-2,3}
std::string pg_int_array(const std::vector<int64_t>& items);

}  // namespace tarvo::db

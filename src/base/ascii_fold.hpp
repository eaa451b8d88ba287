#pragma once
// Text reduced to ASCII the way file names are made safe for every client.
#include <string>
#include <string_view>

namespace tarvo::text {

// Unicode compatibility decomposition (NFKD), then every character outside ASCII dropped: "é"
// gives "e", "ﬁ" gives "fi", Persian letters give nothing. Byte sequences that are not UTF-8
// are dropped too.
std::string nfkd_ascii(std::string_view utf8);

}  // namespace tarvo::text

#pragma once
// Text reduced to ASCII the way file names are made safe for every client.
#include <string>
#include <string_view>

namespace tarvo::text {

// Unicode compatibility decomposition (NFKD), then every character outside ASCII dropped: "é"
// gives "e", "ﬁ" gives "fi", Persian letters give nothing. Byte sequences that are not UTF-8
// are dropped too.
std::string nfkd_ascii(std::string_view utf8);

// The safe file name of a client-supplied name: nfkd_ascii, each "/" a blank, runs of white
// space one "_" (none at either end), every character but ASCII letters, digits, "_", "." and
// "-" dropped, then "." and "_" stripped at both ends. "../../etc/passwd" gives "etc_passwd";
// the result may be empty.
std::string secure_filename(std::string_view name);

}  // namespace tarvo::text

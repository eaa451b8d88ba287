#pragma once
// A stand-in for the sing-box executable at /usr/local/bin/tarvo-singbox under a test root (the
// real one is not packaged for Debian): a shell script that appends each call's arguments, one
// line per call joined by spaces, to a calls file beside it, and answers
//  - `rule-set decompile <file> -o <out>`: a file whose content starts with "SRS" (the magic of
//    binary rule sets) is decompiled: a JSON rule set goes to <out>, status 0; one that starts
//    with "SRS-SLOW" first sleeps 20 s; anything else: "invalid rule-set file" on standard
//    error, status 1;
//  - anything else: "unknown command" on standard error, status 2.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::testing {

class SingboxStandin {
 public:
  static constexpr const char* kSystemPath = "/usr/local/bin/tarvo-singbox";

  explicit SingboxStandin(const TempRoot& root) : calls_(root.path(kSystemPath) + ".calls") {
    root.write(kSystemPath,
               "#!/bin/sh\n"
               "echo \"$*\" >> '" +
                   calls_ +
                   "'\n"
                   "if [ \"$1 $2 $4\" = 'rule-set decompile -o' ]; then\n"
                   "  magic=$(head -c 8 \"$3\" 2>/dev/null)\n"
                   "  case \"$magic\" in\n"
                   "    SRS-SLOW) sleep 20 ;;\n"
                   "    SRS*) ;;\n"
                   "    *) echo 'invalid rule-set file' >&2; exit 1 ;;\n"
                   "  esac\n"
                   "  echo '{\"version\": 1, \"rules\": []}' > \"$5\"\n"
                   "  exit 0\n"
                   "fi\n"
                   "echo 'unknown command' >&2\n"
                   "exit 2\n",
               0755);
  }

  // The arguments of every call so far.
  std::vector<std::string> calls() const {
    std::ifstream in(calls_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string calls_;
};

}  // namespace tarvo::testing

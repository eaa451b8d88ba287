#pragma once
// A stand-in sing-box executable (the real one is not packaged for Debian): the text of a small
// shell script that may append each call's arguments, one line per call, to a log file, and
// answers
//  - `version` with its build tags (exit status `version_exit`);
//  - `check -c <file>` with a chosen exit status, after an optional sleep and error text;
//  - `rule-set decompile <file> -o <out>`: a file whose content starts with "SRS" (the magic of
//    binary rule sets) is decompiled: a JSON rule set goes to <out>, status 0; one that starts
//    with "SRS-SLOW" first sleeps 20 s; anything else: "invalid rule-set file" on standard
//    error, status 1;
//  - anything else: "unknown command" on standard error, status 2.
// Written where the executable is installed (InstalledSingbox), or served as a download.
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::testing {

struct SingboxStandin {
  std::string tags = "with_gvisor,with_quic,with_v2ray_api";
  int version_exit = 0;
  int check_exit = 0;
  double check_sleep = 0;        // seconds "check" sleeps before it answers
  std::string check_err{};       // written to standard error by "check"
  std::string calls_log{};       // a real path; "" for none
  std::string build = "1.11.4";  // also tells two builds' bytes apart

  std::string script() const {
    std::string log = calls_log.empty() ? ":" : "printf '%s\\n' \"$*\" >> '" + calls_log + "'";
    std::string text = "#!/bin/sh\n" + log + "\ncase \"$1\" in\n";
    text += "  version)\n    printf 'sing-box version " + build + "\\n\\nTags: " + tags + "\\n'\n";
    text += "    exit " + std::to_string(version_exit) + " ;;\n";
    text += "  check)\n";
    if (check_sleep > 0) text += "    sleep " + std::to_string(check_sleep) + "\n";
    if (!check_err.empty()) text += "    printf '%s\\n' '" + check_err + "' >&2\n";
    text += "    exit " + std::to_string(check_exit) + " ;;\n";
    text +=
        "  rule-set)\n"
        "    if [ \"$2 $4\" = 'decompile -o' ]; then\n"
        "      magic=$(head -c 8 \"$3\" 2>/dev/null)\n"
        "      case \"$magic\" in\n"
        "        SRS-SLOW) sleep 20 ;;\n"
        "        SRS*) ;;\n"
        "        *) echo 'invalid rule-set file' >&2; exit 1 ;;\n"
        "      esac\n"
        "      echo '{\"version\": 1, \"rules\": []}' > \"$5\"\n"
        "      exit 0\n"
        "    fi ;;\n";
    text += "esac\necho 'unknown command' >&2\nexit 2\n";
    return text;
  }
};

// The stand-in installed at /usr/local/bin/tarvo-singbox under a test root, logging its calls
// beside itself.
class InstalledSingbox {
 public:
  static constexpr const char* kSystemPath = "/usr/local/bin/tarvo-singbox";

  explicit InstalledSingbox(const TempRoot& root, SingboxStandin standin = {}) {
    standin.calls_log = root.path(kSystemPath) + ".calls";
    calls_ = standin.calls_log;
    root.write(kSystemPath, standin.script(), 0755);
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

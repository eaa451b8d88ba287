#pragma once
// A stand-in sing-box executable: the text of a small shell script that answers "version" with
// its build tags and "check -c <file>" with a chosen exit status (after an optional sleep), and
// may append each call's arguments to a log file. Written where the executable is installed, or
// served as a download.
#include <string>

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
    text += "esac\nexit 0\n";
    return text;
  }
};

}  // namespace tarvo::testing

#pragma once
// A command line split into words as a POSIX shell would read them, by Python's shlex.split:
// the independent reference for the quoting of text sent to a node.
#include <optional>
#include <string>
#include <vector>

#include "support/tools.hpp"

namespace tarvo::testing {

// nullopt when python3 is missing or the line does not split (an open quote).
inline std::optional<std::vector<std::string>> shell_words(const std::string& command_line) {
  auto out = run_python(
      "import shlex\n"
      "for f in sys.stdin.read().split():\n"
      "    print(' '.join(H(w) for w in shlex.split(U(f).decode('utf-8'))) or '-')\n",
      {hex(command_line)});
  if (!out || out->size() != 1) return std::nullopt;
  std::vector<std::string> words;
  if (out->front() == "-") return words;
  for (const std::string& field : fields(out->front())) words.push_back(unhex(field));
  return words;
}

}  // namespace tarvo::testing

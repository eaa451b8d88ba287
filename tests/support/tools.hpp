#pragma once
// Real tools (python3, openssl, wg, date) as independent references in tests, run through
// tarvo::proc: argv lists with the data on standard input or as arguments, never a shell
// string.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::testing {

// The time limit of one tool run, in seconds (a scan over every Unicode character takes a few).
inline constexpr double kToolTimeout = 300.0;

// Whether an executable of that name is found in PATH (a name holding '/' is checked as is).
bool on_path(std::string_view tool);

// The first executable of that name in PATH outside the folder `skip_dir`; nothing when none.
std::optional<std::string> find_on_path(std::string_view tool, std::string_view skip_dir = "");

// Writes a `wg` into `bin_dir` (a stand-in folder first on PATH) that runs the installed wg for
// key generation (genkey, pubkey) and appends the arguments of every other call (the live peer
// changes), one call a line, to `log_path`. False when no wg is installed.
bool install_wg_key_forwarder(const std::string& bin_dir, const std::string& log_path);

// Runs argv with the given standard input and environment additions; its standard output when
// it exits 0, nullopt when it cannot be started, fails or times out.
std::optional<std::string> tool_output(const std::vector<std::string>& argv,
                                       std::optional<std::string> input = {},
                                       std::map<std::string, std::string> env = {});

// Whether python3 is installed and can import the module ("cryptography.fernet").
bool python_has(std::string_view module);

// Runs `python3 -c script args...`; its standard output when it exits 0.
std::optional<std::string> python_output(std::string_view script,
                                         const std::vector<std::string>& args = {},
                                         std::optional<std::string> input = {});

// The hex line protocol: inputs and outputs of a script travel hex encoded ("x" + hex, so that
// empty text survives a split), which keeps any byte out of the way of quoting.
std::string hex(std::string_view bytes);
// The bytes of hex digits, with or without the leading "x".
std::string unhex(std::string_view text);

// Helpers every line-protocol script may use: H(text) and U(field) mirror hex() and unhex().
inline constexpr std::string_view kPythonPrelude =
    "import sys\n"
    "def H(s):\n"
    "    return 'x' + (s if isinstance(s, bytes) else s.encode('utf-8')).hex()\n"
    "def U(f):\n"
    "    return bytes.fromhex(f[1:])\n";

// Runs `python3 -c <prelude + script>` with `lines` on its standard input, one a line, and
// returns what the script printed, line by line. nullopt when python3 is not installed; a
// script that fails gives an empty list (its error is on standard error).
std::optional<std::vector<std::string>> run_python(std::string_view script,
                                                   const std::vector<std::string>& lines);

// The fields of one output line, split at spaces.
std::vector<std::string> fields(const std::string& line);

}  // namespace tarvo::testing

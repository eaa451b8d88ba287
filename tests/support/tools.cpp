#include "support/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/proc.hpp"

namespace tarvo::testing {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

proc::Result run_tool(const std::vector<std::string>& argv, std::optional<std::string> input,
                      std::map<std::string, std::string> env, bool quiet = false) {
  proc::Options options;
  options.input = std::move(input);
  options.env = std::move(env);
  options.timeout = kToolTimeout;
  proc::Result result = proc::run(argv, options);
  // What the tool said about a failure stays visible in the test's output.
  if (!result.ok() && !quiet) std::cerr << result.err << result.error;
  return result;
}

std::vector<std::string> python_argv(std::string script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", std::move(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

bool on_path(std::string_view tool) {
  if (tool.empty()) return false;
  if (tool.find('/') != std::string_view::npos) return is_executable_file(std::string(tool));
  return find_on_path(tool).has_value();
}

std::optional<std::string> find_on_path(std::string_view tool, std::string_view skip_dir) {
  if (tool.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(tool);
    if (dir != skip_dir && is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

bool install_wg_key_forwarder(const std::string& bin_dir, const std::string& log_path) {
  std::optional<std::string> wg = find_on_path("wg", bin_dir);
  if (!wg) return false;
  const std::string script = bin_dir + "/wg";
  {
    std::ofstream out(script);
    out << "#!/bin/bash\ncase \"$1\" in genkey|pubkey) exec '" << *wg << "' \"$@\";; esac\n"
        << "printf '%s\\n' \"$*\" >> '" << log_path << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return true;
}

std::optional<std::string> tool_output(const std::vector<std::string>& argv,
                                       std::optional<std::string> input,
                                       std::map<std::string, std::string> env) {
  proc::Result result = run_tool(argv, std::move(input), std::move(env));
  if (!result.ok()) return std::nullopt;
  return std::move(result.out);
}

bool python_has(std::string_view module) {
  if (!on_path("python3")) return false;
  return run_tool(python_argv("import importlib, sys; importlib.import_module(sys.argv[1])",
                              {std::string(module)}),
                  std::nullopt, {}, /*quiet=*/true)
      .ok();
}

std::optional<std::string> python_output(std::string_view script,
                                         const std::vector<std::string>& args,
                                         std::optional<std::string> input) {
  return tool_output(python_argv(std::string(script), args), std::move(input));
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string unhex(std::string_view text) {
  if (!text.empty() && text[0] == 'x') text.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::optional<std::vector<std::string>> run_python(std::string_view script,
                                                   const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + '\n';
  const proc::Result result = run_tool(
      python_argv(std::string(kPythonPrelude) + std::string(script), {}), std::move(input), {});
  if (!result.started || (!result.timed_out && result.exit_code == proc::kNotStarted))
    return std::nullopt;
  if (!result.ok()) return std::vector<std::string>{};
  std::vector<std::string> out;
  std::istringstream stream(result.out);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream stream(line);
  for (std::string field; stream >> field;) out.push_back(field);
  return out;
}

}  // namespace tarvo::testing

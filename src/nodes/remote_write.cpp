#include "nodes/remote_write.hpp"

#include "base/proc.hpp"

namespace tarvo::nodes {

std::string remote_write_command(const std::string& path, const std::string& text) {
  std::string target = proc::shell_quote(path);
  std::string temp = proc::shell_quote(path + REMOTE_TEMP_SUFFIX);
  return "printf '%s\\n' " + proc::shell_quote(text) + " > " + temp + " && mv -fT " + temp + " " +
         target + " || { rm -f " + temp + "; false; }";
}

std::string remote_write_command(const std::string& path, const std::string& text,
                                 const std::string& hooked, const std::string& hook) {
  if (hooked == text) return remote_write_command(path, text);
  return "if [ -x " + proc::shell_quote(hook) + " ]; then " + remote_write_command(path, hooked) +
         "; else " + remote_write_command(path, text) + "; fi";
}

}  // namespace tarvo::nodes

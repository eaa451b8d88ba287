// What the transport keeps for a node out of a command batch and the agent's answer to it: the
// input's first line is the batch (the panel's body), the rest the answer. Nothing throws; every
// command kept, refused or not, is a user state command of the batch with its user's name, and
// each refusal is one of the batch's own commands, with words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodes/kept_commands.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view body = input.substr(0, line_end);
  const std::string_view answer =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const std::vector<nodes::MissedCommand> all = nodes::user_commands_of_batch(body);
  for (const auto& [username, command] : all) {
    if (username.empty() || !nodes::is_user_state_command(command)) std::abort();
  }
  const std::vector<nodes::RefusedCommand> refused = nodes::refused_user_commands(body, answer);
  if (refused.size() > all.size()) std::abort();
  for (const nodes::RefusedCommand& one : refused) {
    bool in_batch = false;
    for (const auto& [username, command] : all) {
      in_batch = in_batch || (username == one.username && command == one.command);
    }
    if (!in_batch || one.words.empty()) std::abort();
  }
  return 0;
}

#pragma once
// The agent commands that change one user's state on a node, read out of a command batch the
// transport sent (or did not), and out of the agent's answer to it: what the node did not take is
// kept for it (nodes/kept_changes). The batch is the panel's own body ({"commands": [...]}, or one
// {"command": ...} at the top); the answer is the agent's, and anything in it that is not a
// result of the form {"success": ..., "message": ...} in the batch's order counts for nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/kept_changes.hpp"

namespace tarvo::nodes {

// The commands with a "username" whose effect is that user's state on the node.
inline constexpr std::array<const char*, 13> USER_STATE_COMMANDS = {"upload_ovpn",
                                                                    "upload_ccd",
                                                                    "delete_ccd",
                                                                    "enable_user",
                                                                    "disable_user",
                                                                    "delete_user_completely",
                                                                    "kill",
                                                                    "l2tp_single_action",
                                                                    "cisco_single_action",
                                                                    "wg1_peer_action",
                                                                    "singbox_user_action",
                                                                    "singbox_kill_user",
                                                                    "wg_instance_peer_action"};

bool is_user_state_command(std::string_view name);

// Every user state command of the batch, as (user name, command), in the batch's order. Nothing
// for a body that is not such a batch.
std::vector<MissedCommand> user_commands_of_batch(std::string_view body);

// A user state command the agent refused, with the words of its result.
struct RefusedCommand {
  std::string username;
  std::string command;
  std::string words;
};

// The user state commands of the batch whose result in `answer` (the agent's 200 body, its
// "results" list in the batch's order) has a "success" that is false, empty or null. Never
// throws.
std::vector<RefusedCommand> refused_user_commands(std::string_view body, std::string_view answer);

}  // namespace tarvo::nodes

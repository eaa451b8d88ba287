/*
 * Reads the JSON of command batches and of agents' answers to find the users whose state a node
 * did not take. Both public readers split the batch with batch_commands() and pass single commands
 * through user_command(), which lets only known user state commands with a user name through. One
 * returns these for the whole batch, the other only those whose result reports no success. Text
 * that does not parse gives an empty list instead of an exception.
 */
#include "nodes/kept_commands.hpp"

#include <algorithm>
#include <exception>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"

namespace tarvo::nodes {
namespace {

// The batch's commands: its "commands" list, or the one command at its top.
std::vector<pyjson::Json> batch_commands(std::string_view body) {
  std::vector<pyjson::Json> commands;
  try {
    pyjson::Json batch = pyjson::loads(body);
    if (!batch.is_object()) return commands;
    auto list = batch.find("commands");
    if (list != batch.end() && list->is_array()) {
      // Commands of other kinds are kept here too, because refused_user_commands() pairs commands
      // with results by position; dropping them this early would shift the pairs.
      for (pyjson::Json& command : *list) commands.push_back(std::move(command));
    } else if (batch.contains("command")) {
      commands.push_back(std::move(batch));
    }
  } catch (const std::exception&) {
    commands.clear();
  }
  return commands;
}

// The command's (user, name) when it is a user state command with a user name.
std::optional<MissedCommand> user_command(const pyjson::Json& command) {
  if (!command.is_object()) return std::nullopt;
  auto name = command.find("command");
  auto user = command.find("username");
  if (name == command.end() || !name->is_string() || user == command.end() || !user->is_string() ||
      user->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  if (!is_user_state_command(name->get_ref<const std::string&>())) return std::nullopt;
  return MissedCommand{user->get<std::string>(), name->get<std::string>()};
}

std::string result_words(const pyjson::Json& result) {
  auto message = result.find("message");
  std::string words;
  if (message != result.end() && !message->is_null()) {
    // A message that is not a string is turned into text; a missing, null or empty one gets the
    // fixed words below, so a refusal has words to show.
    words = message->is_string() ? message->get<std::string>() : pytext::str(*message);
  }
  return words.empty() ? std::string("refused without a word") : words;
}

}  // namespace

bool is_user_state_command(std::string_view name) {
  return std::any_of(USER_STATE_COMMANDS.begin(), USER_STATE_COMMANDS.end(),
                     [&](const char* known) { return name == known; });
}

std::vector<MissedCommand> user_commands_of_batch(std::string_view body) {
  std::vector<MissedCommand> missed;
  for (const pyjson::Json& command : batch_commands(body)) {
    if (std::optional<MissedCommand> found = user_command(command)) missed.push_back(*found);
  }
  return missed;
}

std::vector<RefusedCommand> refused_user_commands(std::string_view body, std::string_view answer) {
  std::vector<RefusedCommand> refused;
  try {
    const pyjson::Json reply = pyjson::loads(answer);
    if (!reply.is_object()) return refused;
    auto results = reply.find("results");
    if (results == reply.end() || !results->is_array() || results->empty()) return refused;
    const std::vector<pyjson::Json> commands = batch_commands(body);
    // Only positions present on both sides are compared: with three commands and two results, the
    // third command is not reported as refused.
    const std::size_t count = std::min(commands.size(), results->size());
    for (std::size_t i = 0; i < count; ++i) {
      const pyjson::Json& result = (*results)[i];
      if (!result.is_object()) continue;
      auto success = result.find("success");
      // A result without "success" is not taken as a refusal; one whose value is false, or
      // otherwise not truthy, is.
      if (success == result.end() || pytext::truthy(*success)) continue;
      if (std::optional<MissedCommand> found = user_command(commands[i])) {
        refused.push_back({found->first, found->second, result_words(result)});
      }
    }
  } catch (const std::exception&) {
    // An exception midway also discards the refusals found so far, so the caller gets a complete
    // list or an empty one.
    refused.clear();
  }
  return refused;
}

}  // namespace tarvo::nodes

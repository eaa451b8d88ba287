#include "agent/commands.hpp"

#include <exception>
#include <mutex>

namespace tarvo::agent {
namespace {

pyjson::Json failure(std::string message) {
  return pyjson::Json{{"success", false}, {"message", std::move(message)}};
}

}  // namespace

void CommandRegistry::add(std::string name, CommandHandler handler) {
  std::unique_lock lock(lock_);
  handlers_[std::move(name)] = std::move(handler);
}

bool CommandRegistry::contains(std::string_view name) const {
  std::shared_lock lock(lock_);
  return handlers_.find(name) != handlers_.end();
}

pyjson::Json CommandRegistry::run(const pyjson::Json& command) const {
  if (!command.is_object()) return failure("A command must be a JSON object");
  auto name_it = command.find("command");
  if (name_it == command.end() || !name_it->is_string()) {
    return failure("A command needs its name as text in \"command\"");
  }
  const std::string name = name_it->get<std::string>();
  CommandHandler handler;
  {
    std::shared_lock lock(lock_);
    auto it = handlers_.find(name);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return failure("Unknown command: " + name);
  try {
    pyjson::Json result = handler(command);
    if (!result.is_object()) return failure("Command " + name + " gave no result");
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("Command " + name + " failed");
  }
}

pyjson::Json CommandRegistry::run_all(const pyjson::Json& commands) const {
  pyjson::Json results = pyjson::Json::array();
  for (const auto& command : commands) results.push_back(run(command));
  return results;
}

void add_builtin_commands(CommandRegistry& registry) {
  registry.add("ping", [](const pyjson::Json&) {
    return pyjson::Json{{"success", true}, {"message", "pong"}};
  });
}

}  // namespace tarvo::agent

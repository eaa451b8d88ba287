#pragma once
// The commands the panel sends: a registry from command name to handler. Each handler takes the
// whole command object ({"command": "<name>", ...fields}) and gives its result object, which
// holds "success" and "message" and may add fields of its own.
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::agent {

using CommandHandler = std::function<pyjson::Json(const pyjson::Json& command)>;

class CommandRegistry {
 public:
  // Registers a handler under a name, replacing any handler of that name.
  void add(std::string name, CommandHandler handler);
  bool contains(std::string_view name) const;

  // The result of one command; never throws. A command that is not an object or has no text
  // "command", an unknown name, a handler that throws and a handler whose result is not an
  // object all give {"success": false, "message": <why>}.
  pyjson::Json run(const pyjson::Json& command) const;
  // One result per command, in order (commands must be a list).
  pyjson::Json run_all(const pyjson::Json& commands) const;

 private:
  mutable std::shared_mutex lock_;  // guards handlers_; never held while a handler runs
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// The commands every agent answers: "ping" gives success with the message "pong".
void add_builtin_commands(CommandRegistry& registry);

}  // namespace tarvo::agent

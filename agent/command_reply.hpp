#pragma once
// How a command handler answers: done(message) for success; fail(message) ends the handler with
// a CommandFailed, which the registry turns into {"success": false, "message": <text>}.
#include <stdexcept>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::agent {

// A command that cannot be carried out; its text is the reply's message.
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(std::string message) {
  throw CommandFailed(std::move(message));
}

inline pyjson::Json done(std::string message) {
  return pyjson::Json{{"success", true}, {"message", std::move(message)}};
}

}  // namespace tarvo::agent

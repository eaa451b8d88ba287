#include "users/catch_up/kept_users.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/ssh.hpp"
#include "users/catch_up/user_state.hpp"
#include "users/locked_user.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::string command_name_of(const Json& command) {
  return command.is_object() ? command.value("command", std::string()) : std::string();
}

// Why the answer does not confirm every command of the batch; "" when it does.
std::string unconfirmed_by(const httpclient::Response& response, const Json& commands) {
  if (response.status == 0) {
    return response.error_text.empty() ? std::string("no answer") : response.error_text;
  }
  if (response.status != 200) {
    const auto now = static_cast<std::int64_t>(timeutil::now());
    if (std::optional<nodes::AgentRefusalSeen> refusal = nodes::read_agent_refusal(response, now)) {
      return "the agent refused the request: " + nodes::agent_refusal_text(*refusal);
    }
    return "the agent answered " + std::to_string(response.status);
  }
  if (!response.answered()) return "the agent's answer was cut short";
  Json results;
  try {
    Json reply = pyjson::loads(response.body);
    if (reply.is_object()) results = reply.value("results", Json());
  } catch (const std::exception&) {
    return "the agent's answer is not JSON";
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string name = command_name_of(commands[i]);
    if (!results.is_array() || i >= results.size() || !results[i].is_object()) {
      return "the agent's answer holds no result for " + name;
    }
    const Json& result = results[i];
    auto success = result.find("success");
    if (success != result.end() && pytext::truthy(*success)) continue;
    auto message = result.find("message");
    std::string words = message == result.end() ? std::string("no word")
                        : message->is_string()  ? message->get<std::string>()
                                                : pytext::str(*message);
    return "the agent refused " + name + ": " + words;
  }
  return "";
}

// One attempt: whether the agent answered at all, and why it did not confirm ("" when it did).
struct Attempt {
  bool answered = false;
  std::string why;
};

Attempt bring_user(db::Database& db, httpclient::Client& client, const NodeStateContext& context,
                   const std::string& address, const nodes::KeptChange& kept) {
  Attempt attempt;
  auto send = [&](const std::optional<core::User>& row) {
    const Json commands = user_state_commands(context, kept.username, row, kept.kinds);
    const httpclient::Response response = nodes::send_command_batch(client, address, commands);
    attempt.answered = response.status != 0;
    attempt.why = unconfirmed_by(response, commands);
  };
  try {
    if (!with_user_locked(db, kept.username, [&](const core::User& row) { send(row); })) {
      send(std::nullopt);
      // A user made under the name meanwhile: its own state follows its predecessor's removal.
      if (attempt.why.empty()) {
        with_user_locked(db, kept.username, [&](const core::User& row) { send(row); });
      }
    }
  } catch (const std::exception& e) {
    attempt.answered = true;
    attempt.why = e.what();
  }
  return attempt;
}

}  // namespace

KeptCatchUp catch_up_kept_users(db::Database& db, httpclient::Client& client,
                                const core::Node& node) {
  KeptCatchUp out;
  const std::string address = nodes::get_node_agent_ip(node);
  const std::vector<nodes::KeptChange> kept = nodes::kept_changes(address);
  std::vector<std::pair<std::string, int64_t>> reached;
  if (!kept.empty()) {
    try {
      const NodeStateContext context = node_state_context(db, node);
      for (const nodes::KeptChange& change : kept) {
        Attempt attempt = bring_user(db, client, context, address, change);
        if (attempt.why.empty()) {
          reached.emplace_back(change.username, change.ticket);
          continue;
        }
        nodes::note_kept_change_refused(address, change.username, attempt.why);
        if (!attempt.answered) break;  // it is away again: the others wait for its next answer
      }
    } catch (const std::exception& e) {
      for (const nodes::KeptChange& change : kept) {
        nodes::note_kept_change_refused(address, change.username,
                                        std::string("the catch-up could not begin: ") + e.what());
      }
    }
    out.reached = nodes::confirm_kept_changes(address, reached);
  }
  out.waiting = nodes::kept_changes(address);
  return out;
}

std::string waiting_names(const std::vector<nodes::KeptChange>& waiting, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < waiting.size() && i < shown; ++i) {
    text += (i == 0 ? "" : ", ") + log::shown(waiting[i].username);
  }
  if (waiting.size() > shown) text += " and " + std::to_string(waiting.size() - shown) + " more";
  return text;
}

}  // namespace tarvo::users

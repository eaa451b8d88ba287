#pragma once
// The failure cool-down of the node transport, one rule for every request of any
// httpclient::Client to a node agent ("http://<address>:7506..."), whoever makes it: edits,
// background work and pages alike. It is in force from the start of every program that links the
// node transport (nothing installs it, so no caller can go around it):
//  - a call that gets no connection (refused, unreachable, connect time-out) or no reply within
//    its time-outs starts the address's cool-down (nodes/failure_cache) with its words, and ends
//    at once the calls to that address still waiting that would not wait longer;
//  - a call to an address in its cool-down is not sent: it fails at once (connect_failed) with
//    words that say when and why the agent last failed;
//  - any answer lifts the cool-down;
//  - a command (any request but GET and HEAD) that failed or was not sent marks its address as
//    having missed a change, so that the node is brought up to date when it answers again, and
//    the users of its user state commands are kept for the node (nodes/kept_changes), as are
//    those of a batch answered other than 200 and those of each command whose result refuses it.
// The status checks of the nodes (AgentProbe) go out in the cool-down too: they are how a node is
// found answering again.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::nodes {

// While one lives on a thread, that thread's agent calls go out even in the cool-down (their
// failures and answers still count).
class AgentProbe {
 public:
  AgentProbe();
  ~AgentProbe();
  AgentProbe(const AgentProbe&) = delete;
  AgentProbe& operator=(const AgentProbe&) = delete;
};

// The address of an agent URL ("http://<address>:7506<path>"), or nothing for any other URL.
std::optional<std::string> agent_url_address(std::string_view url);

// The words a call sent in the cool-down fails with, for the address at `now`.
std::string cooldown_words(const std::string& address, double now);

// Puts the rule in force; the node channel does so as the program loads (nodes/agent_channel).
void install_agent_cooldown();

// Tests: no agent call waits longer than this to connect or for its answer (nothing: each
// call's own time-outs).
void set_agent_wait_ceiling(std::optional<std::chrono::milliseconds> ceiling);

}  // namespace tarvo::nodes

#pragma once
// Steps of the panel that end VPN sessions (a daemon stopped or restarted, on the main server or
// on a node) read those sessions' counters first, so that what they moved since the last traffic
// reading is counted before it is gone. The reading itself is the traffic tick's, set once at
// start-up (set_session_end_reader); without one, the steps run alone.
//
// On a node the reading is taken in the same SSH command that ends the sessions: the command
// first asks the node's own agent for its status over the node's loopback and prints the reply,
// then ends the sessions, so that nothing passes between the figures read and the end but the
// moment of the reply. The panel counts the node's sessions from that reply; a node whose agent
// does not answer there gets a reading just before the step instead, and the log says so.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/servers.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::nodes {

// The first line of a capturing command's output when the agent gave no status reply: the
// command ended nothing.
inline constexpr const char* NO_CAPTURE_LINE = "no-capture";
// How long the capture waits for the agent: its connect tries (one each 0.1 s, for an agent
// just restarted) and its whole reply, in seconds.
inline constexpr int CAPTURE_CONNECT_TRIES = 50;
inline constexpr int CAPTURE_REPLY_TIMEOUT = 20;

// The remote command that reads the agent's status over the node's loopback and, when it
// answered 200, prints the reply in Base64 on a first line and runs `command` (a fixed command of
// the panel, whose data is quoted already); else it prints NO_CAPTURE_LINE and ends.
std::string capturing_command(const std::string& command);

// What a capturing command's output tells.
struct NodeCapture {
  // The command ran (or may have: an SSH failure leaves that unknown).
  bool ran = true;
  // The agent's status body read just before, when there is one.
  std::optional<std::string> body;
  // The command's own output (after the capture's line), trimmed.
  std::string output;
};
NodeCapture read_capture(const std::string& output);

// The body of an agent's status reply as the node's loopback gave it: "HTTP/1.x 200" on its
// status line, the head ended by an empty line, and no chunked transfer coding; nothing else.
std::optional<std::string> status_reply_body(std::string_view reply);

// What the traffic module does around such steps.
struct SessionEndReader {
  // A reading of every server, right before a step that ends sessions; `what` names the step
  // for the log.
  std::function<void(const std::string& what)> before;
  // Runs `stop` (which ends sessions on the node and gives back its capture) so that the
  // capture is counted with nothing read in between: with no capture and nothing ended, a
  // reading of every server instead. `family` names the protocol family whose every session
  // on the node the step ends ("openvpn"; "" for none named).
  std::function<void(int64_t node_id, const std::string& what, const std::string& family,
                     const std::function<NodeCapture()>& stop)>
      around_node;
};
// Set once at start-up (tests set and clear it).
void set_session_end_reader(SessionEndReader reader);

// A reading of every server before a step that ends sessions; nothing without a reader.
void read_before_sessions_end(const std::string& what);

// Runs `command` on the node as run_ssh_command does, as a step that ends sessions there (every
// session of `family` on the node, when it names one): with a reader, the node's figures are
// read in the same command (a node that gives none gets a reading just before the command
// instead, logged). With `input`, the command reads it on its standard input, as with
// run_ssh_command_input. The result is the command's own.
SshResult run_ssh_ending_sessions(const core::Node& node, const std::string& command,
                                  double timeout, const std::string& what,
                                  const std::string& family = "",
                                  const std::optional<std::string>& input = std::nullopt);

}  // namespace tarvo::nodes

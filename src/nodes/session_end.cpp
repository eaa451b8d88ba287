#include "nodes/session_end.hpp"

#include <mutex>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/agent_channel.hpp"

namespace tarvo::nodes {
namespace {

std::mutex reader_mutex;
SessionEndReader reader_value;

SessionEndReader current_reader() {
  std::lock_guard lock(reader_mutex);
  return reader_value;
}

// The capture: the agent's status over loopback, HTTP/1.0 so that the agent closes the
// connection at the reply's end. Nothing from outside is in the text.
std::string capture_script(const std::string& command) {
  const std::string port = std::to_string(AGENT_PORT);
  return "reply=\n"
         "for _ in $(seq " +
         std::to_string(CAPTURE_CONNECT_TRIES) +
         "); do\n"
         "  if { exec 3<>/dev/tcp/127.0.0.1/" +
         port +
         "; } 2>/dev/null; then\n"
         "    printf 'GET / HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' >&3\n"
         "    reply=$(timeout " +
         std::to_string(CAPTURE_REPLY_TIMEOUT) +
         " cat <&3)\n"
         "    exec 3<&-\n"
         "    break\n"
         "  fi\n"
         "  sleep 0.1\n"
         "done\n"
         "case $reply in\n"
         "  'HTTP/1.'?' 200 '*) printf '%s' \"$reply\" | base64 -w0; echo ;;\n"
         "  *) echo " +
         NO_CAPTURE_LINE +
         "; exit 0 ;;\n"
         "esac\n" +
         command + "\n";
}

}  // namespace

std::string capturing_command(const std::string& command) {
  // The node's login shell may be another: the script is bash's.
  return "bash -c " + proc::shell_quote(capture_script(command));
}

NodeCapture read_capture(const std::string& output) {
  NodeCapture out;
  const size_t end = output.find('\n');
  const std::string first = pytext::strip(output.substr(0, end));
  out.output = end == std::string::npos ? "" : pytext::strip(output.substr(end + 1));
  if (first == NO_CAPTURE_LINE) {
    out.ran = false;
    return out;
  }
  if (std::optional<std::string> reply = crypto::b64decode_strict(first)) {
    out.body = status_reply_body(*reply);
  }
  // A first line that is neither is the command's own (an agent's reply cut short).
  if (!out.body) out.output = pytext::strip(output);
  return out;
}

std::optional<std::string> status_reply_body(std::string_view reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view head = reply.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  const std::string_view status = head.substr(0, line_end);
  // "HTTP/1.0 200" or "HTTP/1.1 200", a reason phrase or nothing after it.
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || status.substr(8, 4) != " 200" ||
      (status.size() > 12 && status[12] != ' ')) {
    return std::nullopt;
  }
  if (line_end != std::string_view::npos) {
    const std::string fields = pytext::lower(head.substr(line_end));
    if (fields.find("\r\ntransfer-encoding:") != std::string::npos) return std::nullopt;
  }
  return std::string(reply.substr(head_end + 4));
}

void set_session_end_reader(SessionEndReader reader) {
  std::lock_guard lock(reader_mutex);
  reader_value = std::move(reader);
}

void read_before_sessions_end(const std::string& what) {
  SessionEndReader reader = current_reader();
  if (!reader.before) return;
  try {
    reader.before(what);
  } catch (const std::exception& e) {
    log::error("The traffic reading before {} failed: {}", what, e.what());
  }
}

SshResult run_ssh_ending_sessions(const core::Node& node, const std::string& command,
                                  double timeout, const std::string& what,
                                  const std::string& family,
                                  const std::optional<std::string>& input) {
  auto run = [&](const std::string& line) {
    return input ? run_ssh_command_input(node, line, *input, timeout)
                 : run_ssh_command(node, line, timeout);
  };
  SessionEndReader reader = current_reader();
  if (!reader.around_node) return run(command);
  SshResult result;
  bool ran = false;
  auto stop = [&]() -> NodeCapture {
    result = run(capturing_command(command));
    if (!result.success) {
      // The command may have ended the sessions before it failed or ran out of time.
      ran = true;
      return {};
    }
    NodeCapture capture = read_capture(result.output);
    ran = capture.ran;
    result.output = capture.output;
    return capture;
  };
  try {
    reader.around_node(node.id, what, family, stop);
  } catch (const std::exception& e) {
    log::error("The traffic reading at {} on node '{}' failed: {}", what, log::shown(node.name),
               e.what());
  }
  if (!ran) result = run(command);
  return result;
}

}  // namespace tarvo::nodes

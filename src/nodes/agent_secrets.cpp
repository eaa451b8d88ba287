#include "nodes/agent_secrets.hpp"

#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/remote_write.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_check.hpp"

namespace tarvo::nodes {

std::optional<std::string> agent_secret_of_address(db::Database& db, const std::string& address) {
  db::UnitOfWork uow(db);
  auto node = core::nodes().first(
      uow, "WHERE ip_address = :a AND agent_secret IS NOT NULL AND agent_secret <> '' ORDER BY id",
      {{"a", address}});
  if (!node) return std::nullopt;
  return node->agent_secret;
}

namespace {

// The secret kept with the node's row (when it has one) and with `node`.
void store_agent_secret(db::UnitOfWork& uow, std::optional<core::Node> stored, core::Node& node,
                        const std::string& secret) {
  if (stored) {
    core::Node before = *stored;
    stored->agent_secret = secret;
    core::nodes().update_changed(uow, *stored, before);
    uow.commit();
  }
  node.agent_secret = secret;
}

// A failed call's words within a sentence of the caller's: its error without a closing full stop.
std::string failure_words(const SshResult& result) {
  return result.error.empty() ? "no answer" : pytext::rstrip(result.error, ".");
}

}  // namespace

std::string ensure_agent_secret(db::Database& db, core::Node& node) {
  db::UnitOfWork uow(db);
  auto stored = core::nodes().get(uow, node.id);
  if (stored && stored->agent_secret && !stored->agent_secret->empty()) {
    node.agent_secret = stored->agent_secret;
    return *stored->agent_secret;
  }
  std::string secret = new_agent_secret();
  store_agent_secret(uow, std::move(stored), node, secret);
  return secret;
}

std::string agent_secret_write_command() {
  const std::string file = NODE_AGENT_SECRET_FILE;
  const std::string temp = file + REMOTE_TEMP_SUFFIX;
  // Only root may read it from the first byte on: the umask holds for the folder and the file.
  return "umask 077 && mkdir -p -m 700 /etc/tarvo-agent && cat > " + temp + " && chmod 600 " +
         temp + " && mv -fT " + temp + " " + file + " || { rm -f " + temp + "; false; }";
}

std::string agent_secret_write_input(const core::Node& node, const std::string& secret) {
  line_text::require_on_line(line_text::row_name("node", node.id, node.name), "agent_secret",
                             secret, line_text::REMOTE_COMMAND);
  return secret + "\n";
}

namespace {

// The secret written on the node over SSH, a failure logged.
SshResult write_secret(const core::Node& node, const std::string& secret, double timeout) {
  SshResult result;
  try {
    result = run_ssh_direct_input(node.ip_address, node.ssh_password, agent_secret_write_command(),
                                  agent_secret_write_input(node, secret), timeout);
  } catch (const line_text::FieldRefused& e) {
    result.error = e.what();
  }
  if (!result.success) {
    log::error("Failed to write the agent's secret on node {}. Error: {}", log::shown(node.name),
               result.error);
  }
  return result;
}

}  // namespace

bool write_agent_secret_on_node(const core::Node& node, const std::string& secret, double timeout) {
  return write_secret(node, secret, timeout).success;
}

std::optional<AgentUpgrade> upgrade_unsigned_agent(db::Database& db, core::Node& node) {
  if (node.agent_secret && !node.agent_secret->empty()) return std::nullopt;
  const std::string secret = new_agent_secret();
  // Stored only once the node holds it: a node whose write failed still counts as unsigned, and
  // its next try writes again.
  const SshResult written = write_secret(node, secret, 60);
  if (!written.success) {
    return AgentUpgrade{.failure = "its secret could not be written on the node: " +
                                   failure_words(written)};
  }
  {
    db::UnitOfWork uow(db);
    store_agent_secret(uow, core::nodes().get(uow, node.id), node, secret);
  }
  return restart_upgraded_agent(node);
}

AgentUpgrade restart_upgraded_agent(const core::Node& node) {
  const SshResult restarted =
      run_ssh_direct(node.ip_address, node.ssh_password, AGENT_RESTART_COMMAND, 60);
  if (!restarted.success) {
    log::error("Failed to restart the agent on node {}. Error: {}", log::shown(node.name),
               restarted.error);
    return AgentUpgrade{
        .secret_stored = true,
        .failure = "its agent was not restarted to read its secret: " + failure_words(restarted)};
  }
  return AgentUpgrade{.done = true, .secret_stored = true};
}

SecretRenewal renew_agent_secret(db::Database& db, core::Node& node) {
  const std::string secret = new_agent_secret();
  if (!write_agent_secret_on_node(node, secret)) return SecretRenewal::not_written;
  {
    db::UnitOfWork uow(db);
    store_agent_secret(uow, core::nodes().get(uow, node.id), node, secret);
  }
  return restart_upgraded_agent(node).done ? SecretRenewal::renewed : SecretRenewal::not_restarted;
}

void install_agent_signing(db::Database& db) {
  httpclient::set_request_signer([&db](const httpclient::Request& request) {
    httpclient::Headers none;
    std::optional<std::string> address = agent_url_address(request.url);
    if (!address) return none;
    std::optional<std::string> secret;
    try {
      secret = agent_secret_of_address(db, *address);
    } catch (const std::exception& e) {
      // Unsigned, the request is refused by an agent that has a secret: nothing is done that
      // the panel did not sign.
      log::error("Cannot read the agent secret for {}: {}", log::shown(*address), e.what());
    }
    if (!secret) return none;
    return agent_signature_headers(request, *secret);
  });
}

void clear_agent_signing() {
  httpclient::set_request_signer({});
}

}  // namespace tarvo::nodes

#pragma once
// A node reached over "SSH" for tests, without sshd: an `sshpass` stand-in, first on PATH while
// the object lives, that plays `sshpass -e ssh ... user@host <command line>` and
// `sshpass -e scp ... <source> user@host:<target>` on a temporary node root, a folder standing
// for the node's "/". Each call runs in a private mount namespace of its own, chrooted into an
// overlay whose lower layer is this machine's root (its bash, sed, grep, tar...) and whose upper
// layer is the node root: a remote line runs with the real tools at the node's own paths
// (/etc/openvpn/server/server.conf is <node root>/etc/openvpn/server/server.conf), whatever it
// writes lands in the node root, and this machine's files stay as they are. Needs root.
//
// On the node the remote line runs as `bash -c <line>` with the remote call's standard input, a
// clean environment and PATH led by the bin folder of the Standins given (so the node's
// systemctl, say, is a recording stand-in). A call whose SSHPASS is not the node's password ends
// as sshpass does (status 5, "Permission denied, please try again."). Calls run one at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/path_first.hpp"
#include "support/standins.hpp"

namespace tarvo::testing {

class SshpassNode {
 public:
  // One remote call as the node saw it.
  struct Call {
    std::string kind;    // "ssh" or "scp"
    std::string text;    // the command line, or the copy's remote target path
    std::string source;  // scp: the local source path
  };

  explicit SshpassNode(std::string password, const Standins* node_tools = nullptr);
  ~SshpassNode();
  SshpassNode(const SshpassNode&) = delete;
  SshpassNode& operator=(const SshpassNode&) = delete;

  const std::string& password() const { return password_; }
  // The node root, and where a node path lies in it.
  const std::string& root() const { return root_; }
  std::string path(std::string_view node_path) const;

  // Puts a file on the node (its folders made), and reads one back (nullopt: none there).
  void write(std::string_view node_path, const std::string& content) const;
  std::optional<std::string> read(std::string_view node_path) const;
  bool exists(std::string_view node_path) const;

  // Every call so far, in order; the command lines of the ssh calls alone.
  std::vector<Call> calls() const;
  std::vector<std::string> commands() const;
  // Every stand-in command line (its argv joined with blanks), to show what a command line held.
  std::string argv_log() const;

  // From now on a remote command line that contains `text` ends with `status` and `error` on its
  // standard error, without running (recorded like any other).
  void fail_commands_containing(const std::string& text, int status, const std::string& error);

 private:
  std::string dir_, bin_, root_, password_;
  std::optional<PathFirst> path_;
  int rules_ = 0;
};

}  // namespace tarvo::testing

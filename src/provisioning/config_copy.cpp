#include "provisioning/config_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/paths.hpp"
#include "provisioning/work_dir.hpp"

namespace tarvo::provision {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWgDir = "/etc/wireguard";
constexpr const char* kWg1Files = "/root/wg1files";
constexpr const char* kWg1Iface = "wg1";
constexpr const char* kServerConf = "/etc/openvpn/server/server.conf";
// The PKI's folder of private keys, and where the PKI's members lie in the archive of /etc.
constexpr const char* kPkiPrivate = "/etc/openvpn/server/easy-rsa/pki/private";
constexpr const char* kPkiMember = "openvpn/server/easy-rsa/pki/";
// The key that the servers made by openvpn.sh and every port instance's fallback configuration
// use.
constexpr const char* kServerKey = "server.key";
// Folders of the PKI that hold clients' private keys only.
constexpr const char* kClientKeyFolders[] = {".pending", "revoked/private_by_serial",
                                             "renewed/private_by_serial", "inline"};
constexpr const char* kClientCommon = "/etc/openvpn/server/client-common.txt";

// The interface a file of /etc/wireguard belongs to (group 1), by its name.
const regex::Regex& instance_file_pattern() {
  static const regex::Regex pattern(
      R"(^(.+?)(?:_base\.conf|_privatekey|_publickey|_peers\.json|\.conf)$)");
  return pattern;
}

// An empty file of mode 0600 that tar then writes into (it keeps the mode).
void create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  ::close(fd);
}

bool exists(const char* system_path) {
  std::error_code ec;
  return fs::exists(paths::real(system_path), ec);
}

bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = std::stoi(text);
  return value >= 1 && value <= 65535;
}

bool is_address_text(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The ListenPort edit of one wg1 file on the node.
std::string listen_port_edit(const std::string& file, const std::string& port) {
  return "if [ -f " + file + " ]; then sed -i 's/^\\s*ListenPort\\s*=.*/ListenPort = " + port +
         "/' " + file + " || true; grep -q '^\\s*ListenPort\\s*=' " + file +
         " || sed -i '/^\\s*Address\\s*=.*/a ListenPort = " + port + "' " + file + "; fi";
}

// The file names of the keys that the OpenVPN configurations of the main server (every
// "<name>.conf" of its server folder) name in a "key" line, and server.key.
std::set<std::string> server_key_names() {
  std::set<std::string> names{kServerKey};
  for (const std::string& entry : files::list_dir(openvpn::SERVER_DIR, true)) {
    if (!entry.ends_with(".conf")) continue;
    const std::optional<std::string> text =
        files::read(std::string(openvpn::SERVER_DIR) + "/" + entry);
    if (!text) continue;
    for (std::string_view line : pytext::splitlines(*text)) {
      std::vector<std::string_view> words = pytext::split_ascii_whitespace(line);
      if (words.size() < 2 || words[0] != "key") continue;
      std::string path(words[1]);
      if (path.size() >= 2 && (path.front() == '"' || path.front() == '\'') &&
          path.back() == path.front()) {
        path = path.substr(1, path.size() - 2);
      }
      names.insert(fs::path(path).filename().string());
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> openvpn_tree_copy_excludes() {
  // The main server's own run-time files: those of its server, and those of its extra ports
  // (named after them by the ports' template).
  std::vector<std::string> options{
      "--exclude=openvpn/openvpn-status.log", "--exclude=openvpn/ipp.txt",
      "--exclude=openvpn/openvpn-status-*.log", "--exclude=openvpn/ipp-*.txt"};
  // The names below are taken as they are, whatever characters they hold.
  options.push_back("--no-wildcards");
  const std::set<std::string> kept = server_key_names();
  for (const std::string& entry : files::list_dir(kPkiPrivate)) {
    if (!kept.count(entry)) {
      options.push_back("--exclude=" + std::string(kPkiMember) + "private/" + entry);
    }
  }
  for (const char* folder : kClientKeyFolders) {
    options.push_back("--exclude=" + std::string(kPkiMember) + folder);
  }
  return options;
}

std::string node_unused_keys_command() {
  std::string command = std::string("find ") + kPkiPrivate + " -mindepth 1 -maxdepth 1";
  for (const std::string& name : server_key_names()) {
    command += " ! -name " + proc::shell_quote(name);
  }
  command += " -exec rm -rf -- {} + 2>/dev/null; rm -rf --";
  for (const char* folder : kClientKeyFolders) {
    command += " " + std::string(openvpn::PKI_DIR) + "/" + folder;
  }
  return command + "; true";
}

std::vector<std::string> wg_folder_copy_excludes(const std::string& keep) {
  const std::string kept = keep.empty() ? kWg1Iface : keep;
  std::vector<std::string> options;
  std::vector<std::string> entries;
  try {
    entries = files::list_dir(kWgDir);
  } catch (const std::exception&) {
    return options;
  }
  for (const std::string& entry : entries) {
    auto match = instance_file_pattern().match(entry);
    if (!match || match->group(1) == kept) continue;
    options.push_back("--exclude=wireguard/" + entry);
  }
  return options;
}

void build_private_archive(const std::string& archive,
                           const std::vector<std::string>& tar_arguments, double timeout) {
  create_private_file(archive);
  std::vector<std::string> argv{"tar"};
  for (const std::string& argument : tar_arguments) {
    argv.push_back(argument == "{archive}" ? archive : argument);
  }
  proc::Result built = proc::run(argv, {.timeout = timeout});
  if (!built.ok()) throw std::runtime_error(nodes::command_failure_text(argv, built, timeout));
}

void copy_to_node(const core::Node& node, const std::string& source, const std::string& target,
                  double timeout) {
  nodes::SshResult copied =
      nodes::copy_file_direct(node.ip_address, node.ssh_password, source, target, timeout);
  if (!copied.success) throw std::runtime_error(copied.error);
}

void send_archive(const core::Node& node, const std::string& name,
                  const std::vector<std::string>& tar_arguments, const std::string& unpack) {
  WorkDir dir;
  const std::string archive = dir.path() + "/" + name;
  build_private_archive(archive, tar_arguments, ARCHIVE_BUILD_TIMEOUT);
  copy_to_node(node, archive, "/tmp/" + name, ARCHIVE_COPY_TIMEOUT);
  nodes::run_ssh_direct(node.ip_address, node.ssh_password, unpack);
}

void copy_openvpn_tree(const core::Node& node) {
  const std::string name = "openvpn_config_" + std::to_string(node.id) + ".tar.gz";
  std::vector<std::string> arguments{"-czf", "{archive}", "-C", paths::real("/etc")};
  for (std::string& option : openvpn_tree_copy_excludes()) arguments.push_back(std::move(option));
  arguments.push_back("openvpn");
  send_archive(node, name, arguments,
               "tar -xzf /tmp/" + name + " -C /etc/ && rm -f /tmp/" + name + "; " +
                   node_unused_keys_command());
}

void copy_wireguard_files(const core::Node& node, int wg1_port) {
  const std::string id = std::to_string(node.id);
  try {
    if (exists(kWgDir)) {
      const std::string name = "wireguard_etc_" + id + ".tar.gz";
      std::vector<std::string> arguments{"-czpf", "{archive}", "-C", paths::real("/etc")};
      for (std::string& option : wg_folder_copy_excludes()) arguments.push_back(std::move(option));
      arguments.push_back("wireguard");
      send_archive(node, name, arguments,
                   "tar -xzpf /tmp/" + name + " -C /etc/ && rm -f /tmp/" + name);
    }
    if (exists(kWg1Files)) {
      const std::string name = "wg1files_" + id + ".tar.gz";
      send_archive(node, name, {"-czpf", "{archive}", "-C", paths::real("/root"), "wg1files"},
                   "tar -xzpf /tmp/" + name + " -C /root/ && rm -f /tmp/" + name);
    }
    nodes::run_ssh_direct(node.ip_address, node.ssh_password, wg1_fixup_command(wg1_port),
                          WG1_FIXUP_TIMEOUT);
  } catch (const std::exception& e) {
    log::error("WireGuard folder sync to node failed: {}", e.what());
  }
}

std::string wg1_fixup_command(int port) {
  const std::string p = std::to_string(port);
  const std::vector<std::string> parts{
      listen_port_edit("/etc/wireguard/wg1_base.conf", p),
      listen_port_edit("/etc/wireguard/wg1.conf", p),
      "umask 077",
      "PUBIFACE=$(ip route get 1.1.1.1 2>/dev/null | awk '{for(i=1;i<=NF;i++) if ($i==\"dev\") "
      "{print $(i+1); exit}}')",
      "[ -z \"$PUBIFACE\" ] && PUBIFACE=$(ip -o -4 route show to default 2>/dev/null | awk "
      "'{print $5; exit}')",
      "[ -z \"$PUBIFACE\" ] && PUBIFACE=eth0",
      "for PRIVFILE in /etc/wireguard/*_privatekey; do [ -f \"$PRIVFILE\" ] || continue; "
      "INSTNAME=$(basename \"$PRIVFILE\" _privatekey); for f in "
      "\"/etc/wireguard/${INSTNAME}_base.conf\" \"/etc/wireguard/${INSTNAME}.conf\"; do [ -f "
      "\"$f\" ] && sed -i \"s/-o [A-Za-z0-9_.]\\+ -j MASQUERADE/-o $PUBIFACE -j MASQUERADE/g\" "
      "\"$f\"; done; if [ \"$INSTNAME\" = \"wg1\" ]; then systemctl enable "
      "\"wg-quick@${INSTNAME}\" >/dev/null 2>&1 || true; systemctl restart "
      "\"wg-quick@${INSTNAME}\" >/dev/null 2>&1 || true; else systemctl stop "
      "\"wg-quick@${INSTNAME}\" >/dev/null 2>&1 || true; systemctl disable "
      "\"wg-quick@${INSTNAME}\" >/dev/null 2>&1 || true; fi; done"};
  std::string command;
  for (const std::string& part : parts) command += (command.empty() ? "" : "; ") + part;
  return command;
}

std::vector<std::string> node_openvpn_config_commands(const core::Node& node) {
  const std::string row = line_text::row_name("node", node.id, node.name);
  for (auto [field, value] :
       {std::pair<const char*, const std::string&>{"openvpn_port", node.openvpn_port},
        {"protocol", node.protocol},
        {"ip_address", node.ip_address}}) {
    line_text::require_on_line(row, field, value, line_text::SERVER_CONFIGURATION);
  }
  const std::string protocol = lower(node.protocol);
  if (!is_port(node.openvpn_port)) {
    throw std::invalid_argument("invalid OpenVPN port of the node: " + node.openvpn_port);
  }
  if (protocol != "udp" && protocol != "tcp") {
    throw std::invalid_argument("invalid OpenVPN protocol of the node: " + node.protocol);
  }
  if (!is_address_text(node.ip_address)) {
    throw std::invalid_argument("invalid address of the node: " + node.ip_address);
  }
  const std::string conf = kServerConf;
  std::vector<std::string> commands{
      "sed -i 's/^local .*/local 0.0.0.0/' " + conf,
      "sed -i 's/^port .*/port " + node.openvpn_port + "/' " + conf,
      // OpenVPN reads the protocol in lower case only.
      "sed -i 's/^proto .*/proto " + protocol + "/' " + conf,
      "sed -i '/^management /d' " + conf,
      "sed -i '$a\\management 127.0.0.1 7505' " + conf,
      "sed -i 's/^remote .*$/remote " + node.ip_address + " " + node.openvpn_port + "/' " +
          kClientCommon,
  };
  if (protocol == "tcp") {
    commands.push_back("sed -i '/^explicit-exit-notify/d' " + conf);
  } else {
    commands.push_back("grep -qxF 'explicit-exit-notify' " + conf +
                       " || sed -i '$a\\explicit-exit-notify' " + conf);
  }
  return commands;
}

}  // namespace tarvo::provision

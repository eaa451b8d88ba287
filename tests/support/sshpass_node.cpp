#include "support/sshpass_node.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// The stand-in; D is its folder. It records the call, checks the password, then runs the call
// in a mount namespace of its own (the caller's process group, so a time limit ends it all).
constexpr const char* kScript = R"SH(
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
printf '%s\n' "$*" >>"$D/argv.log"
if [ "${1-}" != -e ]; then echo 'sshpass stand-in: only -e is played' >&2; exit 2; fi
kind=${2-}
shift 2
args=("$@")
n=${#args[@]}
exec 9>>"$D/lock"
flock 9
seq=$(printf '%06d' "$(ls "$D/calls" | wc -l)")
case "$kind" in
  ssh) X=${args[n-1]}; S=; printf '%s' "$X" >"$D/calls/$seq.ssh" ;;
  scp) S=${args[n-2]}; X=${args[n-1]#*:}; printf '%s\0%s' "$X" "$S" >"$D/calls/$seq.scp" ;;
  *) echo "sshpass stand-in: no $kind here" >&2; exit 2 ;;
esac
if [ "${SSHPASS-}" != "$(cat "$D/password")" ]; then
  echo 'Permission denied, please try again.' >&2
  exit 5
fi
if [ "$kind" = ssh ]; then
  for rule in "$D"/fail/*.match; do
    [ -f "$rule" ] || continue
    if [[ "$X" == *"$(cat "$rule")"* ]]; then
      cat "${rule%.match}.err" >&2
      exit "$(cat "${rule%.match}.status")"
    fi
  done
fi
unset SSHPASS
export K=$kind S X
exec unshare --mount --propagation private /bin/bash -c '
set -e
M=$D/merged
mount -t overlay tarvo-node -o "lowerdir=/,upperdir=$D/node,workdir=$D/work" "$M"
mount --rbind /dev "$M/dev"
mount --rbind /proc "$M/proc"
if [ -n "$TOOLS" ]; then mount --bind "$TOOLS" "$M$TOOLS"; fi
set +e
if [ "$K" = scp ]; then exec cp -- "$S" "$M$X"; fi
exec chroot "$M" /usr/bin/env -i PATH="$NODE_PATH" HOME=/root LANG=C.UTF-8 /bin/bash -c "$X"
'
)SH";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& content, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// A word for the stand-in's script, in single quotes.
std::string sh_word(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

SshpassNode::SshpassNode(std::string password, const Standins* node_tools)
    : password_(std::move(password)) {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-sshnode-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  bin_ = dir_ + "/bin";
  root_ = dir_ + "/node";
  for (const char* sub : {"/bin", "/node", "/work", "/merged", "/calls", "/fail"}) {
    fs::create_directory(dir_ + sub);
  }
  fs::permissions(root_, fs::perms(0755));
  put(dir_ + "/password", password_, fs::perms::owner_read | fs::perms::owner_write);

  std::string tools, node_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  if (node_tools) {
    tools = fs::path(node_tools->bin_dir()).parent_path().string();
    node_path = node_tools->bin_dir() + ":" + node_path;
  }
  put(bin_ + "/sshpass",
      "#!/bin/bash\n# sshpass stand-in of a test node (tests/support/sshpass_node.hpp)\nexport D=" +
          sh_word(dir_) + " TOOLS=" + sh_word(tools) + " NODE_PATH=" + sh_word(node_path) + "\n" +
          kScript,
      fs::perms(0755));
  path_.emplace(bin_);
}

SshpassNode::~SshpassNode() {
  path_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string SshpassNode::path(std::string_view node_path) const {
  if (!node_path.starts_with('/')) throw std::invalid_argument("not a node path");
  return root_ + std::string(node_path);
}

void SshpassNode::write(std::string_view node_path, const std::string& content) const {
  fs::path target = path(node_path);
  fs::create_directories(target.parent_path());
  put(target, content, fs::perms(0644));
}

std::optional<std::string> SshpassNode::read(std::string_view node_path) const {
  if (!exists(node_path)) return std::nullopt;
  return slurp(path(node_path));
}

bool SshpassNode::exists(std::string_view node_path) const {
  std::error_code ec;
  return fs::is_regular_file(path(node_path), ec);
}

std::vector<SshpassNode::Call> SshpassNode::calls() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_ + "/calls")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<Call> out;
  for (const fs::path& file : files) {
    std::string content = slurp(file);
    if (file.extension() == ".ssh") {
      out.push_back({"ssh", content, ""});
    } else {
      std::size_t nul = content.find('\0');
      out.push_back({"scp", content.substr(0, nul), content.substr(nul + 1)});
    }
  }
  return out;
}

std::vector<std::string> SshpassNode::commands() const {
  std::vector<std::string> out;
  for (const Call& call : calls()) {
    if (call.kind == "ssh") out.push_back(call.text);
  }
  return out;
}

std::string SshpassNode::argv_log() const {
  return slurp(dir_ + "/argv.log");
}

void SshpassNode::fail_commands_containing(const std::string& text, int status,
                                           const std::string& error) {
  const std::string base = dir_ + "/fail/" + std::to_string(rules_++);
  put(base + ".err", error, fs::perms(0644));
  put(base + ".status", std::to_string(status), fs::perms(0644));
  put(base + ".match", text, fs::perms(0644));
}

}  // namespace tarvo::testing

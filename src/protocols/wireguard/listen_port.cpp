#include "protocols/wireguard/listen_port.hpp"

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "nodes/wg/folder.hpp"

namespace tarvo::wireguard {
namespace {

const regex::Regex& listen_port_line() {
  static const regex::Regex re(R"(\s*ListenPort\s*=)");
  return re;
}

const regex::Regex& address_line() {
  static const regex::Regex re(R"(\s*Address\s*=)");
  return re;
}

// The lines of a text, each with its own line end (the last one may have none).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// The port as the written line needs it: the decimal text of its integer value.
using PortValue = std::optional<int64_t>;

bool update_in_file(const std::string& path, const PortValue& port, std::string_view port_text) {
  try {
    std::optional<std::string> content = files::read(path);
    if (!content) return false;
    if (!pytext::is_utf8(*content)) {
      throw std::runtime_error("'utf-8' codec can't decode the file");
    }
    auto written_line = [&]() {
      if (!port) {
        throw std::invalid_argument("invalid literal for int() with base 10: " +
                                    pytext::repr_str(port_text));
      }
      return "ListenPort = " + std::to_string(*port) + "\n";
    };
    std::vector<std::string> lines = split_lines(*content);
    std::vector<std::string> out;
    out.reserve(lines.size() + 1);
    bool replaced = false;
    for (const std::string& line : lines) {
      if (!replaced && listen_port_line().match(line)) {
        out.push_back(written_line());
        replaced = true;
      } else {
        out.push_back(line);
      }
    }
    if (!replaced) {
      std::vector<std::string> second;
      second.reserve(out.size() + 1);
      bool inserted = false;
      for (std::string& line : out) {
        bool is_address = !inserted && address_line().match(line);
        second.push_back(std::move(line));
        if (is_address) {
          if (second.back().empty() || second.back().back() != '\n') second.back() += '\n';
          second.push_back(written_line());
          inserted = true;
        }
      }
      out = std::move(second);
    }
    std::string text;
    for (const std::string& line : out) text += line;
    nodes::replace_wg_file(path, text, 0600);
    return true;
  } catch (const std::exception& e) {
    log::error("WG1 listen-port update failed for {}: {}", log::shown(path), e.what());
    return false;
  }
}

bool found_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void open_port(int64_t port) {
  std::string text = std::to_string(port);
  proc::Options options{.timeout = WG_FIREWALL_TIMEOUT};
  if (found_on_path("ufw")) proc::run({"ufw", "allow", text + "/udp"}, options);
  std::vector<std::string> rule = {"INPUT", "-p", "udp", "--dport", text, "-j", "ACCEPT"};
  std::vector<std::string> check = {"iptables", "-C"};
  check.insert(check.end(), rule.begin(), rule.end());
  if (proc::run(check, options).exit_code != 0) {
    std::vector<std::string> insert = {"iptables", "-I"};
    insert.insert(insert.end(), rule.begin(), rule.end());
    proc::run(insert, options);
  }
}

}  // namespace

bool wg1_update_listen_port_in_file(const std::string& path, int64_t port) {
  return update_in_file(path, port, std::to_string(port));
}

bool wg1_update_listen_port_in_file(const std::string& path, std::string_view port) {
  return update_in_file(path, pytext::to_int(port), port);
}

void wg1_open_udp_port(int64_t port) {
  try {
    open_port(port);
  } catch (...) {
  }
}

void wg1_open_udp_port(std::string_view port) {
  std::optional<int64_t> value = pytext::to_int(port);
  if (value) wg1_open_udp_port(*value);
}

}  // namespace tarvo::wireguard

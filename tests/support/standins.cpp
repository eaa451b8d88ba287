#include "support/standins.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/standin/standin_format.hpp"

extern char** environ;

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;
namespace sf = standin_format;

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace

std::string Call::line() const {
  std::string out;
  for (const auto& arg : argv) out += (out.empty() ? "" : " ") + arg;
  return out;
}

Standins::Standins(const std::vector<std::string>& names) {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-standins-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  bin_ = dir_ + "/bin";
  state_ = dir_ + "/state";
  fs::create_directory(bin_);
  fs::create_directory(state_);
  std::ofstream(state_ + "/calls.log").close();

  path_.emplace(bin_);
  start_env_ = environment();
  install(names);
}

Standins::~Standins() {
  path_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

const std::vector<std::string>& Standins::host_tools() {
  static const std::vector<std::string> tools{
      "systemctl", "iptables", "ip",     "wg-quick",
      "sshpass",   "ufw",      "sysctl", "netfilter-persistent"};
  return tools;
}

void Standins::install(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    throw std::invalid_argument("bad stand-in name: " + std::string(name));
  std::string target = bin_ + "/" + std::string(name);
  if (fs::exists(target)) return;
  std::string program = TARVO_STANDIN_PROGRAM;
  // The kernel reads at most 255 bytes of a "#!" line.
  if (program.size() > 250) throw std::runtime_error("stand-in program path too long: " + program);
  std::string temp = target + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "#!" << program << "\n";
  }
  ::chmod(temp.c_str(), 0755);
  fs::rename(temp, target);
}

void Standins::install(const std::vector<std::string>& names) {
  for (const auto& name : names) install(name);
}

void Standins::add_rule(std::string_view name, int rank, long uses,
                        const std::vector<std::string>& prefix, const Reply& reply,
                        bool replace_same) {
  install(name);
  sf::StateLock lock(state_);
  std::vector<sf::Rule> rules = sf::read_rules(state_);
  if (replace_same)
    std::erase_if(rules, [&](const sf::Rule& r) {
      return r.name == name && r.rank == rank && r.prefix == prefix;
    });
  rules.push_back(sf::Rule{std::string(name), rank, uses, prefix, reply.status, reply.delay,
                           reply.out, reply.err});
  if (!sf::write_rules(state_, rules)) throw std::runtime_error("cannot write stand-in replies");
}

void Standins::reply(std::string_view name, Reply reply) {
  add_rule(name, sf::kDefault, -1, {}, reply, true);
}

void Standins::queue(std::string_view name, Reply reply) {
  add_rule(name, sf::kQueued, 1, {}, reply, false);
}

void Standins::reply_to(std::string_view name, const std::vector<std::string>& prefix,
                        Reply reply) {
  add_rule(name, sf::kPrefix, -1, prefix, reply, true);
}

std::vector<Call> Standins::calls() const {
  std::vector<std::string> lines;
  {
    sf::StateLock lock(state_);
    lines = sf::read_lines(state_ + "/calls.log");
  }
  std::vector<Call> calls;
  for (const auto& line : lines) {
    auto record = sf::parse_record(line);
    if (!record) throw std::runtime_error("unreadable stand-in call record: " + line);
    Call call{record->argv, record->input, {}};
    for (const auto& entry : record->env) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
      auto known = start_env_.find(key);
      if (known == start_env_.end() || known->second != value) call.env.emplace(key, value);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Call> Standins::calls(std::string_view name) const {
  std::vector<Call> out;
  for (auto& call : calls())
    if (call.name() == name) out.push_back(std::move(call));
  return out;
}

std::vector<std::string> Standins::lines() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) out.push_back(call.line());
  return out;
}

void Standins::clear_calls() {
  sf::StateLock lock(state_);
  std::ofstream(state_ + "/calls.log", std::ios::trunc).close();
}

}  // namespace tarvo::testing

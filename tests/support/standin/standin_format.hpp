#pragma once
// The files shared by the stand-in fixture and the stand-in program, in a stand-in folder:
//   bin/<name>        a script "#!<stand-in program>" per installed command
//   state/lock        flock()ed while the replies or the call log are read or changed
//   state/replies     one reply rule a line
//   state/calls.log   one call a line
// Every string field is "x" followed by the hex of its bytes, so any byte survives.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::testing::standin_format {

inline std::string encode(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

inline std::optional<std::string> decode(std::string_view field) {
  if (field.empty() || field[0] != 'x' || field.size() % 2 == 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 1; i < field.size(); i += 2) {
    int hi = nibble(field[i]), lo = nibble(field[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Reads the space-separated fields of one line in order.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    size_t end = rest_.find(' ');
    std::string_view field = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return field;
  }
  std::optional<std::string> text() {
    auto f = next();
    return f ? decode(*f) : std::nullopt;
  }
  template <typename T>
  std::optional<T> number() {
    auto f = next();
    T value{};
    if (!f || std::from_chars(f->data(), f->data() + f->size(), value).ec != std::errc())
      return std::nullopt;
    return value;
  }
  std::optional<std::vector<std::string>> list() {
    auto n = number<size_t>();
    if (!n) return std::nullopt;
    std::vector<std::string> out;
    for (size_t i = 0; i < *n; ++i) {
      auto t = text();
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return out;
  }

 private:
  std::string_view rest_;
};

inline std::string encode_list(const std::vector<std::string>& items) {
  std::string out = std::to_string(items.size());
  for (const auto& item : items) out += " " + encode(item);
  return out;
}

inline std::string number_field(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// How a rule is picked: the lowest rank among the rules that match, then the first in the file.
enum Rank : int { kQueued = 0, kPrefix = 1, kDefault = 2 };

struct Rule {
  std::string name;
  int rank = kDefault;
  long uses = -1;                   // calls left; -1 for any number
  std::vector<std::string> prefix;  // the arguments after the name must start with these
  int status = 0;
  double delay = 0;
  std::string out;
  std::string err;
};

inline std::string format_rule(const Rule& r) {
  return encode(r.name) + " " + std::to_string(r.rank) + " " + std::to_string(r.uses) + " " +
         encode_list(r.prefix) + " " + std::to_string(r.status) + " " + number_field(r.delay) +
         " " + encode(r.out) + " " + encode(r.err);
}

inline std::optional<Rule> parse_rule(std::string_view line) {
  Fields f(line);
  Rule r;
  auto name = f.text();
  auto rank = f.number<int>();
  auto uses = f.number<long>();
  auto prefix = f.list();
  auto status = f.number<int>();
  auto delay = f.number<double>();
  auto out = f.text();
  auto err = f.text();
  if (!name || !rank || !uses || !prefix || !status || !delay || !out || !err) return std::nullopt;
  return Rule{*name, *rank, *uses, *prefix, *status, *delay, *out, *err};
}

struct Record {
  std::vector<std::string> argv;  // argv[0] is the command name
  std::string input;
  std::vector<std::string> env;  // "NAME=value" entries, the whole environment
};

inline std::string format_record(const Record& r) {
  return encode_list(r.argv) + " " + encode(r.input) + " " + encode_list(r.env);
}

inline std::optional<Record> parse_record(std::string_view line) {
  Fields f(line);
  auto argv = f.list();
  auto input = f.text();
  auto env = f.list();
  if (!argv || !input || !env || argv->empty()) return std::nullopt;
  return Record{*argv, *input, *env};
}

// Holds state/lock exclusively while alive.
class StateLock {
 public:
  explicit StateLock(const std::string& state_dir) {
    fd_ = ::open((state_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::vector<Rule> read_rules(const std::string& state_dir) {
  std::vector<Rule> rules;
  for (const auto& line : read_lines(state_dir + "/replies"))
    if (auto rule = parse_rule(line)) rules.push_back(std::move(*rule));
  return rules;
}

// Replaces state/replies (call with the state lock held).
inline bool write_rules(const std::string& state_dir, const std::vector<Rule>& rules) {
  std::string temp = state_dir + "/replies.new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const auto& rule : rules) out << format_rule(rule) << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), (state_dir + "/replies").c_str()) == 0;
}

}  // namespace tarvo::testing::standin_format

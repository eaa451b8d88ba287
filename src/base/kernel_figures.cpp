#include "base/kernel_figures.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::kernel {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string read_proc_file(const std::string& proc_root, std::string_view name) {
  const std::string path = proc_root + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return text.str();
}

std::optional<StatLine> stat_summary(std::string_view stat_text) {
  const std::vector<std::string_view> line = words(stat_text.substr(0, stat_text.find('\n')));
  if (line.empty()) return std::nullopt;
  StatLine out{std::string(line.front()), {}};
  for (size_t i = 1; i < line.size(); ++i) {
    std::optional<int64_t> value = pytext::to_int(line[i]);
    if (!value) return std::nullopt;
    out.numbers.push_back(*value);
  }
  return out;
}

std::map<std::string, int64_t> parse_meminfo(std::string_view meminfo_text) {
  std::map<std::string, int64_t> table;
  size_t pos = 0;
  while (pos < meminfo_text.size()) {
    size_t end = meminfo_text.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo_text.size();
    std::string_view line = meminfo_text.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      throw std::runtime_error("meminfo line without a colon: " + std::string(line));
    std::vector<std::string_view> value = words(line.substr(colon + 1));
    std::optional<int64_t> kb = value.empty() ? std::nullopt : pytext::to_int(value.front());
    if (!kb) throw std::runtime_error("meminfo line without a number: " + std::string(line));
    table.insert_or_assign(std::string(line.substr(0, colon)), *kb);
  }
  return table;
}

std::optional<double> first_cpu_mhz(std::string_view cpuinfo_text) {
  size_t pos = 0;
  while (pos < cpuinfo_text.size()) {
    size_t end = cpuinfo_text.find('\n', pos);
    if (end == std::string_view::npos) end = cpuinfo_text.size();
    std::string_view line = cpuinfo_text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("cpu MHz") == std::string_view::npos) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view piece = line.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    return pytext::to_float(piece);
  }
  return std::nullopt;
}

FsBlocks fs_blocks(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0)
    throw std::runtime_error("statvfs " + path + ": " + std::strerror(errno));
  return {static_cast<uint64_t>(fs.f_blocks), static_cast<uint64_t>(fs.f_bfree),
          static_cast<uint64_t>(fs.f_bavail), static_cast<uint64_t>(fs.f_frsize)};
}

}  // namespace tarvo::kernel

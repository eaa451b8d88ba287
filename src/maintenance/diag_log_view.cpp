/*
 * Turns a log request into a settled selection: defaults and limits are applied first, then
 * tail_file reads the end of the chosen log and keeps drops the lines the filter refuses.
 * Filtering comes after the read, so matches older than the window are not found.
 */
#include "maintenance/diag_log_view.hpp"

#include <algorithm>
#include <cctype>

#include "base/pytext.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_snapshots.hpp"

namespace tarvo::maintenance {
namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The filter has to arrive trimmed and lower-cased: "Error" would count as no filter here.
bool keeps(const std::string& filter, const std::string& line) {
  if (filter != "error" && filter != "warning") return true;
  std::string low = lowered(line);
  if (filter == "warning") return low.find("warn") != std::string::npos;
  for (const char* word : {"error", "fatal", "traceback", "exception"}) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

LogSelection select_log_lines(const LogQuery& query, int64_t default_lines, int64_t max_lines) {
  LogSelection out;
  std::string name = query.name.value_or("panel");
  if (name.empty()) name = "panel";
  out.name = lowered(pytext::strip(name));
  out.lines =
      std::max<int64_t>(50, std::min<int64_t>(query.lines.value_or(default_lines), max_lines));
  out.filter = lowered(pytext::strip(query.filter.value_or("all")));
  const DiagSettings& s = diag_settings();
  out.path = out.name == "debug" ? s.debug_log_path : s.panel_log_path;
  // For 200 lines the floor of 80000 wins over 60000, so up to 240000 bytes and 600 lines are
  // read; the surplus makes up for lines the filter drops.
  int64_t window = std::max<int64_t>(80000, out.lines * 300);
  std::vector<std::string> raw = tail_file(out.path, out.lines * 3, window * 3);
  for (std::string& line : raw) {
    if (keeps(out.filter, line)) out.tail.push_back(std::move(line));
  }
  if (static_cast<int64_t>(out.tail.size()) > out.lines) {
    out.tail.erase(out.tail.begin(), out.tail.end() - out.lines);
  }
  return out;
}

}  // namespace tarvo::maintenance

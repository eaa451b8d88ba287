/*
 * Takes the settings document out of an extracted backup, runs it past the panel's setting rules
 * and words the refusals for a message. The two functions share nothing but the list of problems,
 * where an empty list means there is nothing to refuse.
 */
#include "backup/restore/staging/settings.hpp"

#include <optional>

#include "backup/restore/copy.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/rules/settings.hpp"

namespace tarvo::backup {

std::vector<std::string> backup_settings_problems(const std::string& extract_dir) {
  pyjson::Json document;
  try {
    const std::optional<std::string> source = backup_regular_file(
        canonical_extract_dir(extract_dir), extract_dir + "/root/settings.json");
    if (!source) return {};
    const std::optional<std::string> text = files::read_real(*source);
    if (!text) return {};
    document = pyjson::loads(*text);
  } catch (const std::exception&) {
    // Broken JSON ends here just as an absent file ends above: with an empty list, so neither
    // counts as a refusal.
    return {};  // the file merge says why it passes the document over
  }
  std::vector<std::string> problems = rules::settings_refusals(document);
  if (!problems.empty()) {
    log::warning("Restore: the backup's settings hold {} value(s) the panel does not take: {}",
                 problems.size(), log::shown(problems.front()));
  }
  return problems;
}

std::string settings_problems_reason(const std::vector<std::string>& problems) {
  constexpr size_t kNamed = 5;
  std::string listed;
  for (size_t i = 0; i < problems.size() && i < kNamed; ++i) {
    listed += (i ? "; " : "") + problems[i];
  }
  // With seven problems the first five are listed and the tail reads "; and 2 more"; with exactly
  // five there is no tail.
  if (problems.size() > kNamed) {
    listed += "; and " + std::to_string(problems.size() - kNamed) + " more";
  }
  return "the backup's settings.json holds values the panel does not take (" + listed + ")";
}

}  // namespace tarvo::backup

#pragma once
// The settings document of an extracted backup, checked before anything live changes: a restore
// onto a new panel takes it whole, so each member the panel reads passes the rule of the form
// that writes it (core/rules/settings.hpp). A document that does not read as a JSON object is
// passed over by the restore (it logs why and keeps the live document), so it is no refusal.
#include <string>
#include <vector>

namespace tarvo::backup {

// "<member> must ..." for each member of <extract_dir>/root/settings.json that fails its rule,
// in the document's order; none when the backup holds no readable document.
std::vector<std::string> backup_settings_problems(const std::string& extract_dir);

// "the backup's settings.json holds values the panel does not take (<problems>; ...; and N
// more)", at most five named.
std::string settings_problems_reason(const std::vector<std::string>& problems);

}  // namespace tarvo::backup

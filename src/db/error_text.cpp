#include "db/error_text.hpp"

#include <soci/soci.h>

#include <system_error>

#include "base/log.hpp"
#include "db/model.hpp"
#include "db/outage.hpp"

namespace tarvo::db {
namespace {

// A text made of the system's insides: an errno, or a command line and its exit status.
bool system_text(const std::string& text) {
  return text.starts_with("[Errno ") ||
         (text.starts_with("Command '") &&
          text.find("' returned non-zero exit status ") != std::string::npos);
}

}  // namespace

std::string shown_error_text(const std::exception& error, bool log_whole) {
  const std::string text = error.what();
  if (is_outage(error)) {
    // The driver's text goes to the log only.
    if (log_whole) log::error("Database error: {}", text);
    return OUTAGE_MESSAGE;
  }
  if (dynamic_cast<const std::system_error*>(&error) != nullptr || system_text(text)) {
    log::error("System error: {}", log::redact_ssh_secrets(text));
    return SYSTEM_FAILURE_WORDS;
  }
  std::string shown;
  if (const auto* database = dynamic_cast<const soci::soci_error*>(&error)) {
    // SOCI's own message, without the statement and bound values it adds as context.
    shown = error_without_statement(database->get_error_message());
  } else if (text.find(STATEMENT_MARKER) != std::string::npos) {
    shown = error_without_statement(text);  // a database error's text inside another error
  } else {
    return text;
  }
  if (log_whole && shown != text) log::error("Database error: {}", text);
  return shown;
}

}  // namespace tarvo::db

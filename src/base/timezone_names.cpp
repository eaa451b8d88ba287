#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/timezone_names.hpp"

namespace tarvo::timeutil {

bool is_known_timezone(std::string_view name) {
  if (name.empty()) return false;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()))));
  icu::UnicodeString id;
  return zone && zone->getID(id) != UNICODE_STRING_SIMPLE("Etc/Unknown");
}

}  // namespace tarvo::timeutil

#include "base/line_field.hpp"

#include "base/line_text.hpp"
#include "base/log.hpp"

namespace tarvo::line_text {
namespace {

std::string refusal_sentence(const std::string& row, const std::string& field,
                             std::string_view breaker, std::string_view writing) {
  return row + ": " + field + " holds " + std::string(breaker) +
         ", which cannot stand on a line of " + std::string(writing);
}

}  // namespace

FieldRefused::FieldRefused(std::string row, std::string field, std::string_view breaker,
                           std::string_view writing)
    : std::runtime_error(refusal_sentence(row, field, breaker, writing)),
      row_(std::move(row)),
      field_(std::move(field)) {}

std::string row_name(std::string_view kind, int64_t id, std::string_view name) {
  return std::string(kind) + " " + std::to_string(id) + " (" + log::shown(name) + ")";
}

std::string row_name(std::string_view kind, std::string_view name) {
  return std::string(kind) + " " + log::shown(name);
}

void require_on_line(std::string_view row, std::string_view field, std::string_view value,
                     std::string_view writing) {
  if (std::optional<std::string> breaker = line_breaker(value)) {
    throw FieldRefused(std::string(row), log::shown(field), *breaker, writing);
  }
}

std::optional<std::string> line_refusal(std::string_view row, std::string_view field,
                                        std::string_view value, std::string_view writing) {
  std::optional<std::string> breaker = line_breaker(value);
  if (!breaker) return std::nullopt;
  return FieldRefused(std::string(row), log::shown(field), *breaker, writing).what();
}

}  // namespace tarvo::line_text

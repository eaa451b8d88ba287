#include "users/username_tools.hpp"

#include <stdexcept>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "db/model.hpp"
#include "users/cleanup_names.hpp"

namespace tarvo::users {
namespace {

static_assert(USERNAME_MAX_LENGTH == 64, "the messages name the limit");

const regex::Regex& prefix_re() {
  static const regex::Regex re("[A-Za-z0-9_-]+");
  return re;
}

// Every stored name that begins with the prefix, as LIKE sees it: '_' matches any character
// and SQLite compares ASCII letters without case, so the caller tests each name again.
std::vector<std::string> names_like_prefix(db::UnitOfWork& uow, const std::string& prefix) {
  std::vector<std::string> names;
  for (const db::Row& row : db::query(
           uow,
           "SELECT username FROM " + db::quote_identifier("user") + " WHERE username LIKE :pattern",
           {{"pattern", prefix + "%"}})) {
    if (row["username"]) names.push_back(*row["username"]);
  }
  return names;
}

// The number of "<prefix><ASCII digits>" as its digits without leading zeros ("0" for zero),
// nothing for any other name. Numbers stay text: a stored name may hold more digits than an
// integer type does.
std::optional<std::string> sequence_number(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(prefix.size());
  if (!pytext::is_ascii_digits(digits)) return std::nullopt;
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

void increment(std::string& number) {
  for (std::size_t i = number.size(); i-- > 0;) {
    if (number[i] != '9') {
      ++number[i];
      return;
    }
    number[i] = '0';
  }
  number.insert(number.begin(), '1');
}

std::string zero_padded(std::string number) {
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return number;
}

std::vector<std::string> sequential_names(db::UnitOfWork& uow, int64_t count,
                                          const std::string& raw_prefix) {
  std::string prefix = pytext::strip(raw_prefix);
  if (!prefix_re().fullmatch(prefix)) throw std::invalid_argument(PREFIX_CHARACTERS_MESSAGE);
  if (prefix.front() == '-') throw std::invalid_argument(PREFIX_HYPHEN_MESSAGE);
  if (prefix.size() + 3 > USERNAME_MAX_LENGTH) throw std::invalid_argument(PREFIX_LENGTH_MESSAGE);
  std::string next = "0";
  for (const std::string& name : names_like_prefix(uow, prefix)) {
    if (auto number = sequence_number(name, prefix); number && number_less(next, *number)) {
      next = *number;
    }
  }
  std::vector<std::string> names;
  while (static_cast<int64_t>(names.size()) < count) {
    increment(next);
    std::string candidate = prefix + zero_padded(next);
    if (candidate.size() > USERNAME_MAX_LENGTH) throw std::invalid_argument(PREFIX_LENGTH_MESSAGE);
    if (!username_taken(uow, candidate)) names.push_back(std::move(candidate));
  }
  return names;
}

std::vector<std::string> random_names(db::UnitOfWork& uow, int64_t count) {
  std::vector<std::string> names;
  while (static_cast<int64_t>(names.size()) < count) {
    std::string name;
    do {
      name = "user" + crypto::random_text(6, crypto::SALT_CHARS);
    } while (username_taken(uow, name));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void validate_username_format(const std::optional<std::string>& username) {
  if (rules::Refusal refused = rules::username(username)) throw std::invalid_argument(*refused);
}

bool username_taken(db::UnitOfWork& uow, const std::string& username) {
  // The row first: a deleting request reserves the name before its removal commits, so a name
  // whose row is gone by now is reserved by now too, until its clean-up has ended.
  return !db::query(uow,
                    "SELECT id FROM " + db::quote_identifier("user") +
                        " WHERE username = :username LIMIT 1",
                    {{"username", username}})
              .empty() ||
         name_under_cleanup(username);
}

std::pair<std::string, bool> resolve_available_username(db::UnitOfWork& uow,
                                                        const std::string& username) {
  if (!username_taken(uow, username)) return {username, false};
  for (int i = 0; i < RESOLVE_USERNAME_TRIES; ++i) {
    // 100 to 999, each equally likely.
    std::string candidate =
        username + crypto::random_text(1, "123456789") + crypto::random_text(2, "0123456789");
    if (!username_taken(uow, candidate)) return {candidate, true};
  }
  return {username + crypto::token_hex(3), true};
}

std::vector<std::string> generate_bulk_usernames(db::UnitOfWork& uow, int64_t count,
                                                 const std::optional<std::string>& prefix) {
  if (prefix && !prefix->empty()) return sequential_names(uow, count, *prefix);
  return random_names(uow, count);
}

}  // namespace tarvo::users

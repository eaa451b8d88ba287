#include "users/sub_links_file.hpp"

#include <exception>
#include <filesystem>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::users {

std::string write_sub_links_file(const std::vector<std::string>& usernames,
                                 const std::function<std::string(const std::string&)>& url_of) {
  files::ensure_own_dir(TXT_SUB_DIR, 0700);
  std::filesystem::permissions(paths::real(TXT_SUB_DIR), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::string path = std::string(TXT_SUB_DIR) + "/sub_links_" +
                     timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S") + ".txt";
  std::string content;
  std::exception_ptr failure;
  for (const std::string& name : usernames) {
    try {
      const std::string url = url_of(name);
      line_text::require_on_line(line_text::row_name("user", name), "subscription link", url,
                                 line_text::LINK_LIST);
      content += url + "\n";
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  files::replace(path, content, 0600);
  if (failure) std::rethrow_exception(failure);
  return path;
}

}  // namespace tarvo::users

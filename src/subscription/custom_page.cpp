#include "subscription/custom_page.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::subscription {
namespace {

std::optional<std::string> text_member(const pyjson::Json& settings, const char* key) {
  if (!settings.is_object()) return std::nullopt;
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

bool non_blank(const std::optional<std::string>& text) {
  return text && !pytext::strip(*text).empty();
}

std::string get_default_subpage_body_template(const std::string& templates_folder) {
  const std::string path = templates_folder + "/subpage/user_subpage.html";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) throw std::runtime_error("cannot read " + path);
  const std::string page = text.str();
  const std::size_t start = page.find(CUSTOM_BODY_START_MARKER);
  const std::size_t end = page.find(CUSTOM_BODY_END_MARKER);
  if (start == std::string::npos || end == std::string::npos) return "";
  const std::size_t from = start + CUSTOM_BODY_START_MARKER.size();
  if (end < from) return "";
  return pytext::strip(std::string_view(page).substr(from, end - from));
}

CustomSubpage get_custom_subpage_content(db::UnitOfWork& uow, const pyjson::Json& settings,
                                         const core::User& user) {
  CustomSubpage content;
  std::optional<std::string> html, script;
  if (user.sub_admin_id && *user.sub_admin_id != 0) {
    std::optional<core::SubAdmin> owner = core::sub_admins().get(uow, *user.sub_admin_id);
    if (!owner) return content;
    html = owner->custom_subpage_html;
    script = owner->custom_subpage_script;
    content.from_sub_admin = true;
  } else {
    html = text_member(settings, MAIN_ADMIN_CUSTOM_HTML_KEY);
    script = text_member(settings, MAIN_ADMIN_CUSTOM_SCRIPT_KEY);
  }
  if (!non_blank(html)) return CustomSubpage{};
  content.html = html;
  content.script = script.value_or("");
  return content;
}

std::string apply_custom_subpage_body(std::string_view rendered_html, std::string_view custom_html,
                                      std::string_view custom_script) {
  const std::size_t start = rendered_html.find(CUSTOM_BODY_START_MARKER);
  const std::size_t end = rendered_html.find(CUSTOM_BODY_END_MARKER);
  if (start == std::string_view::npos || end == std::string_view::npos) {
    return std::string(rendered_html);
  }
  const std::size_t end_point = end + CUSTOM_BODY_END_MARKER.size();
  std::string spliced(rendered_html.substr(0, start));
  spliced += custom_html;
  if (end_point < rendered_html.size()) spliced += rendered_html.substr(end_point);
  if (!pytext::strip(custom_script).empty()) {
    const std::size_t body_close = spliced.rfind("</body>");
    if (body_close != std::string::npos) {
      spliced.insert(body_close, "<script>" + std::string(custom_script) + "</script>\n");
    }
  }
  return spliced;
}

std::optional<std::string> custom_subpage_csp(const CustomSubpage& content) {
  if (content.from_sub_admin && content.html) return std::string(CUSTOM_SUBPAGE_CSP);
  return std::nullopt;
}

}  // namespace tarvo::subscription

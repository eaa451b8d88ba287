#include "web/users/profile_download_reply.hpp"

#include "base/line_field.hpp"
#include "http/urlcode.hpp"

namespace tarvo::web {
namespace {

bool ascii_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

std::string attachment_disposition(const std::string& download_name,
                                   const std::string& fallback_name,
                                   bool fallback_for_bare_extension) {
  std::string ascii;
  for (char c : download_name) {
    if (ascii_name_character(c)) ascii += c;
  }
  if (ascii.empty() || (fallback_for_bare_extension && ascii == ".ovpn")) ascii = fallback_name;
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
         http::url_quote(download_name, "/");
}

http::Response profile_download_reply(const ProfileDownload& download) {
  line_text::require_on_line(download.name_row, "name", download.friendly_name,
                             line_text::CLIENT_PROFILE);
  std::string text = download.text;
  if (text.empty() || text.back() != '\n') text += '\n';
  text += "setenv FRIENDLY_NAME \"" + download.friendly_name + "\"\n";
  http::Response reply("\xEF\xBB\xBF" + text, 200, "application/x-openvpn-profile; charset=utf-8");
  reply.headers.set("Content-Disposition",
                    attachment_disposition(download.download_name, download.fallback_name,
                                           download.fallback_for_bare_extension));
  return reply;
}

}  // namespace tarvo::web

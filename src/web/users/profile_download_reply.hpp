#pragma once
// The reply of every OpenVPN profile download: the profile with a FRIENDLY_NAME line added as
// its last line, after a UTF-8 byte-order mark, offered as a file under an ASCII name and the
// full UTF-8 name.
#include <string>

#include "http/response.hpp"

namespace tarvo::web {

struct ProfileDownload {
  std::string text;           // the profile
  std::string friendly_name;  // the name VPN apps list it under
  std::string download_name;  // the file's full name, any characters
  std::string fallback_name;  // the ASCII name when the download name gives none
  // Also take the fallback when the ASCII form is only ".ovpn".
  bool fallback_for_bare_extension = false;
  // Where the friendly name is kept, as a refusal of it names it.
  std::string name_row = "the profile";
};

// Status 200, Content-Type "application/x-openvpn-profile; charset=utf-8", Content-Disposition
// `attachment; filename="<ASCII name>"; filename*=UTF-8''<percent-encoded name>`. The ASCII
// name keeps only ASCII letters, digits, "_", "-" and "."; the encoded one leaves those, "~"
// and "/" plain. A friendly name that would break its line is refused (line_text::FieldRefused,
// naming `name_row` and its field "name"): no reply is made.
http::Response profile_download_reply(const ProfileDownload& download);

// The Content-Disposition value alone, by the same rules: `attachment; filename="<ASCII name>";
// filename*=UTF-8''<percent-encoded name>`, the ASCII name `fallback_name` when the download
// name gives none (or only ".ovpn", with `fallback_for_bare_extension`).
std::string attachment_disposition(const std::string& download_name,
                                   const std::string& fallback_name,
                                   bool fallback_for_bare_extension);

}  // namespace tarvo::web

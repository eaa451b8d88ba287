#include "protocols/l2tp_cisco/l2tp_ipsec_conf.hpp"

#include <exception>
#include <filesystem>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

namespace tarvo::l2tp_cisco {

// The proposal lists are wide enough for MikroTik, Windows and recent Android clients; UDP
// encapsulation is forced; other tools may add profiles under /etc/ipsec.d/.
const std::string_view L2TP_IPSEC_CONF_CONTENT =
    "# tarvo-l2tp-conf-version=4\n"
    "config setup\n"
    "    charondebug=\"ike 1, knl 1, cfg 0\"\n"
    "    uniqueids=no\n"
    "conn %default\n"
    "    keyexchange=ikev1\n"
    "    authby=secret\n"
    "    keyingtries=%forever\n"
    "    "
    "ike=aes256-sha256-ecp384,aes256-sha256-ecp256,aes256-sha256-modp2048,aes128-sha256-modp2048,"
    "aes256-sha1-modp1024,aes128-sha1-modp1024,3des-sha1-modp1024!\n"
    "    "
    "esp=aes256-sha256-ecp384,aes256-sha256-ecp256,aes256-sha256-modp2048,aes128-sha256-modp2048,"
    "aes256-sha1-modp1024,aes128-sha1-modp1024,aes256-sha256,aes128-sha256,aes256-sha1,aes128-sha1,"
    "3des-sha1-modp1024,3des-sha1!\n"
    "    dpddelay=30\n"
    "    dpdtimeout=120\n"
    "    dpdaction=clear\n"
    "conn L2TP-PSK\n"
    "    auto=add\n"
    "    keyingtries=3\n"
    "    rekey=no\n"
    "    ikelifetime=8h\n"
    "    keylife=1h\n"
    "    type=transport\n"
    "    left=%any\n"
    "    leftprotoport=17/1701\n"
    "    right=%any\n"
    "    rightprotoport=17/%any\n"
    "    forceencaps=yes\n"
    "\n"
    "# Allow other tools on this server to drop additional IPsec connection\n"
    "# profiles without overriding this file (e.g. a separate IKEv2 setup).\n"
    "include /etc/ipsec.d/*.conf\n";

bool l2tp_ipsec_conf_is_outdated() {
  try {
    std::error_code error;
    if (!std::filesystem::exists(paths::real(IPSEC_CONF), error)) return false;
    std::optional<std::string> text = files::read(IPSEC_CONF);
    if (!text || !pytext::is_utf8(*text)) return false;
    return text->find(L2TP_IPSEC_CONF_MARKER) == std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvo::l2tp_cisco

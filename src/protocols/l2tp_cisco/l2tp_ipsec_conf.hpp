#pragma once
// The panel's own strongSwan configuration of the main server's L2TP/IPsec service, marked
// with its version. A live /etc/ipsec.conf without the current marker is old or edited by hand:
// the panel never replaces it on its own, it only offers the refresh.
#include <string>
#include <string_view>

namespace tarvo::l2tp_cisco {

inline constexpr const char* IPSEC_CONF = "/etc/ipsec.conf";
inline constexpr int L2TP_IPSEC_CONF_VERSION = 4;
inline constexpr std::string_view L2TP_IPSEC_CONF_MARKER = "# tarvo-l2tp-conf-version=4";

// The whole file as written: the marker line, then the template (29 lines).
extern const std::string_view L2TP_IPSEC_CONF_CONTENT;

// True only when /etc/ipsec.conf exists and its text does not hold the marker anywhere; false
// when it is missing, holds the marker, or cannot be read as text. Never throws.
bool l2tp_ipsec_conf_is_outdated();

}  // namespace tarvo::l2tp_cisco

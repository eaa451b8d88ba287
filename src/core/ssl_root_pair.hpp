#pragma once
// The panel's root certificate pair, cert.pem and key.pem in PANEL_SSL_DIR, as the main admin
// installs it from an upload or takes it out of service. The HTTPS server reads the pair only
// when the process starts, so each change is followed by a restart of the panel.
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::core {

// The renewal schedule of the certificate the panel obtains for its domain.
inline constexpr const char* SSL_RENEWAL_CRON_FILE = "/etc/cron.d/tarvocore_ssl_renewal";

// An uploaded pair refused by its checks; what() is OpenSSL's error entries as a list of
// (library, function, reason) tuples: "[('PEM routines', '', 'no start line')]".
class PairRefused : public std::runtime_error {
 public:
  enum class Stage { certificate, key, pair };
  PairRefused(Stage stage, const std::string& entries)
      : std::runtime_error(entries), stage(stage) {}
  Stage stage;
};

// Checks an uploaded pair before anything is written: the certificate text parses as a PEM
// certificate (its first one; a chain behind it is not looked at), the key text as a PEM
// private key without a pass phrase, and a TLS 1.2 context takes the certificate, then the key,
// and finds the key to be the certificate's own. Throws PairRefused at the first stage that
// fails. Dates, issuer and names are not checked: an expired certificate passes.
void check_uploaded_pair(std::string_view certificate_pem, std::string_view key_pem);

// Installs checked texts byte for byte as the root pair: PANEL_SSL_DIR is made 0700 when
// missing (an existing folder keeps its mode); cert.pem 0644 and key.pem 0600 are written as
// complete temporary files first and renamed into place together, replacing whatever stands at
// either name (a file, a link, a dangling link) without writing through it. Nothing else in the
// folder changes. Throws std::system_error (the path and the system's reason); before the
// renames the old pair is left as it was.
void install_root_pair(const std::string& certificate_pem, const std::string& key_pem);

// Deletes cert.pem, then key.pem, then with `renewal_schedule` SSL_RENEWAL_CRON_FILE, each only
// when something is there (a link counts when its target exists; the link itself goes). Throws
// std::system_error at the first that cannot be deleted (a folder at the name, say); the
// deletions before it stay done.
void remove_root_pair(bool renewal_schedule);

}  // namespace tarvo::core

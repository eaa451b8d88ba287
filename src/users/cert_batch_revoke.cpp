#include "users/cert_batch_revoke.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

// The list made by easy-rsa, then the servers' copy brought in step (mode 0644: the servers
// read it as an unprivileged user).
void regenerate_crl() {
  proc::Result run =
      proc::run({"./easyrsa", "gen-crl"}, {.env = {{"EASYRSA_BATCH", "1"},
                                                   {"EASYRSA_PKI", paths::real(openvpn::PKI_DIR)},
                                                   {"EASYRSA_CRL_DAYS", CRL_VALID_DAYS}},
                                           .cwd = openvpn::EASYRSA_DIR,
                                           .timeout = GEN_CRL_TIMEOUT});
  if (!run.ok()) throw std::runtime_error("easyrsa gen-crl: " + script_failure_text(run));
  if (std::filesystem::exists(paths::real(openvpn::SERVER_CRL))) {
    std::optional<std::string> crl = files::read(openvpn::PKI_CRL);
    if (!crl) throw std::runtime_error("easyrsa gen-crl left no crl.pem");
    files::replace(openvpn::SERVER_CRL, *crl, 0644);
  }
}

}  // namespace

std::optional<std::string> index_common_name(std::string_view subject) {
  std::size_t start = 0;
  while (start <= subject.size()) {
    std::size_t slash = subject.find('/', start);
    std::string_view piece = subject.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.starts_with("CN=")) {
      std::string_view name = piece.substr(3);
      return std::string(name.substr(0, name.find('=')));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

std::string revocation_stamp() {
  return timeutil::strftime(timeutil::now_utc(), "%y%m%d%H%M%S") + "Z";
}

IndexRevocation revoke_index_lines(std::string_view text, const std::set<std::string>& names,
                                   std::string_view stamp) {
  IndexRevocation result;
  result.text.reserve(text.size() + 64);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    // Fast path: a line whose first character after white space is another ASCII character
    // than "V" is never revoked.
    std::size_t first = line.find_first_not_of(" \t\r\n\v\f\x1c\x1d\x1e\x1f");
    if (first == std::string_view::npos ||
        (line[first] != 'V' && static_cast<unsigned char>(line[first]) < 0x80)) {
      result.text += line;
      continue;
    }
    std::string trimmed = pytext::strip(line);
    std::vector<std::string_view> fields = pytext::split(trimmed, '\t');
    std::optional<std::string> owner;
    if (fields.size() > 5 && fields[0] == "V") owner = index_common_name(fields[5]);
    if (!owner || !names.contains(*owner)) {
      result.text += line;
      continue;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) result.text += '\t';
      result.text += i == 0 ? std::string_view("R") : i == 2 ? stamp : fields[i];
    }
    result.text += '\n';
    ++result.revoked;
  }
  return result;
}

void batch_revoke_main_server(const std::vector<std::string>& usernames) {
  if (usernames.empty()) return;
  log::info("Starting batch revocation for {} users...", usernames.size());
  try {
    std::lock_guard provision(provision_lock());
    // The client script run by hand takes this lock too before it touches the PKI.
    std::optional<files::Lock> pki;
    if (std::filesystem::is_directory(paths::real(openvpn::PKI_DIR))) {
      pki = files::Lock::acquire(openvpn::PKI_LOCK);
    }
    const std::set<std::string> names(usernames.begin(), usernames.end());
    const std::string stamp = revocation_stamp();
    std::size_t revoked = 0;
    bool present = files::rewrite(openvpn::PKI_INDEX, [&](std::string_view text) {
      IndexRevocation result = revoke_index_lines(text, names, stamp);
      revoked = result.revoked;
      return std::move(result.text);
    });
    if (present) log::info("Revoked {} certs in index.txt", revoked);
    regenerate_crl();
    log::info("CRL regenerated successfully.");
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Error during batch revocation: ") + e.what(), e);
  }
}

}  // namespace tarvo::users

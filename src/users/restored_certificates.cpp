/*
 * Compares each OpenVPN user's issued certificate with the live index.txt and has a new one made
 * where the index does not list it as valid. certificate_serial reads the serial from the
 * certificate file, serial_standing looks it up in the index text, and
 * reissue_unaccepted_certificates acts on the result. Both sides of the comparison are brought to
 * upper-case hex without leading zeros, since the same serial can be written in several ways.
 */
#include "users/restored_certificates.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/cert_reissue.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

namespace fs = std::filesystem;

// Turns "0A" into "A"; text of zeros only, or empty text, becomes "0" so that a serial is never an
// empty string.
std::string without_leading_zeros(std::string_view hex) {
  size_t first = hex.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(hex.substr(first));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const char* standing_text(CertificateStanding standing) {
  switch (standing) {
    case CertificateStanding::valid:
      return "valid";
    case CertificateStanding::revoked:
      return "revoked";
    case CertificateStanding::unknown:
      return "unknown";
    case CertificateStanding::missing:
      return "missing";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace

std::optional<std::string> certificate_serial(const std::string& real_path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(real_path.c_str(), "rb"), fclose);
  if (!file) return std::nullopt;
  // PEM_read_X509 returns the first certificate it finds and null when there is none.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  // The serial pointer still belongs to the certificate, while the BIGNUM made from it is a new
  // object that must be freed.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  if (!number) return std::nullopt;
  // BN_bn2hex allocates the text with OpenSSL's allocator, hence OPENSSL_free below instead of
  // free or delete.
  char* text = BN_bn2hex(number.get());
  if (!text) return std::nullopt;
  std::string serial = without_leading_zeros(upper(text));
  OPENSSL_free(text);
  return serial;
}

CertificateStanding serial_standing(std::string_view index_text, std::string_view serial) {
  const std::string wanted = without_leading_zeros(upper(serial));
  CertificateStanding standing = CertificateStanding::unknown;
  size_t start = 0;
  while (start < index_text.size()) {
    size_t end = index_text.find('\n', start);
    if (end == std::string_view::npos) end = index_text.size();
    std::string_view line = index_text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    size_t from = 0;
    // Splitting keeps empty fields. A valid entry has an empty revocation date, as in "V", a date,
    // "", "0A", so the serial is still at position 3. Reading stops after five fields because
    // nothing beyond the fourth is used.
    while (fields.size() < 5) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 4 || without_leading_zeros(upper(fields[3])) != wanted) continue;
    // No break here: a later line with the same serial overrides an earlier one, so "V" followed
    // by "R" gives revoked.
    standing = fields[0] == "V"   ? CertificateStanding::valid
               : fields[0] == "R" ? CertificateStanding::revoked
                                  : CertificateStanding::unknown;
  }
  return standing;
}

CertificateRepair reissue_unaccepted_certificates(db::Database& db) {
  CertificateRepair repair;
  const std::string common = paths::real(std::string(openvpn::SERVER_DIR) + "/client-common.txt");
  // The index is read once, before any reissue, so every user is judged by the state the restore
  // met.
  std::optional<std::string> index = files::read_real(paths::real(openvpn::PKI_INDEX));
  if (!fs::exists(common) || !index) {
    log::info("Restore: no OpenVPN server is set up here; certificates were not checked.");
    return repair;
  }
  std::vector<std::string> names;
  {
    // The names are collected first so that this unit of work is closed before the certificate
    // work, which may take long, begins.
    db::UnitOfWork uow(db);
    for (const core::User& user : core::users().select(uow, "ORDER BY username", {})) {
      if (user.enable_openvpn) names.push_back(user.username);
    }
  }
  for (const std::string& name : names) {
    if (!core::is_safe_username(name)) continue;
    const OpenvpnClientFiles client = openvpn_client_files(name);
    const std::string issued =
        paths::real(std::string(openvpn::PKI_DIR) + "/issued/" + name + ".crt");
    CertificateStanding standing = CertificateStanding::missing;
    if (fs::exists(issued)) {
      std::optional<std::string> serial = certificate_serial(issued);
      // A file that exists but yields no serial counts as unknown, so it is replaced and not
      // passed over as missing.
      standing = serial ? serial_standing(*index, *serial) : CertificateStanding::unknown;
    }
    if (standing == CertificateStanding::valid) continue;
    // With neither a certificate nor a stored profile there is nothing to make again, so the user
    // is left alone.
    if (standing == CertificateStanding::missing && !fs::exists(paths::real(client.stored_profile)))
      continue;
    try {
      // The second argument asks for the old certificate to be revoked first; a missing one leaves
      // nothing to revoke.
      reissue_openvpn_certificate(name, standing != CertificateStanding::missing);
      log::info(
          "Restore: issued a new OpenVPN certificate for {} (the live PKI held the "
          "restored one as {}).",
          log::shown(name), standing_text(standing));
      repair.reissued.push_back(name);
    } catch (const std::exception& e) {
      log::error(
          "Restore: the OpenVPN certificate of {} ({} in the live PKI) could not be made "
          "again: {}",
          log::shown(name), standing_text(standing), e.what());
      repair.failed.push_back(name);
    }
  }
  // Sent once after the loop, so ten reissued certificates cost one distribution to the nodes
  // instead of ten.
  if (!repair.reissued.empty()) sync_revocation_list_to_online_nodes(db);
  return repair;
}

}  // namespace tarvo::users

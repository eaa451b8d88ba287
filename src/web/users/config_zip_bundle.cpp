#include "web/users/config_zip_bundle.hpp"

#include <zip.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "base/ascii_fold.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::web {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(from, at);
    out += text.substr(at, hit - at);
    if (hit == std::string_view::npos) return out;
    out += to;
    at = hit + from.size();
  }
}

std::runtime_error zip_failure(const char* step, zip_error_t* error) {
  std::runtime_error failure(std::string(step) + ": " + zip_error_strerror(error));
  zip_error_fini(error);
  return failure;
}

std::runtime_error zip_failure(const char* step, zip_t* archive) {
  return std::runtime_error(std::string(step) + ": " + zip_strerror(archive));
}

// The bytes of an in-memory source, which must be closed.
std::string source_bytes(zip_source_t* source) {
  if (zip_source_open(source) < 0) throw std::runtime_error("cannot read the archive");
  std::string out;
  char block[16384];
  for (zip_int64_t got; (got = zip_source_read(source, block, sizeof block)) > 0;) {
    out.append(block, static_cast<std::size_t>(got));
  }
  zip_source_close(source);
  return out;
}

}  // namespace

std::string zip_bundle_name(std::string_view download_name) {
  return text::secure_filename(replace_all(download_name, ".ovpn", ".zip"));
}

std::string single_member_zip(const std::string& member_name, std::string_view data, double mtime) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error), zip_source_free);
  if (!buffer) throw zip_failure("cannot start the archive", &error);
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) throw zip_failure("cannot start the archive", &error);
  zip_source_keep(buffer.get());  // the archive holds one reference, this function the other
  zip_error_fini(&error);
  try {
    zip_source_t* member = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!member) throw zip_failure("cannot add the member", archive);
    // An ASCII name is stored as ASCII; any other is UTF-8 and marked so (flag bit 11).
    zip_int64_t index = zip_file_add(archive, member_name.c_str(), member, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(member);
      throw zip_failure("cannot add the member", archive);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_mtime(archive, at, static_cast<std::time_t>(mtime), 0) < 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, 0600u << 16) < 0) {
      throw zip_failure("cannot describe the member", archive);
    }
    if (zip_close(archive) < 0) throw zip_failure("cannot write the archive", archive);
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  return source_bytes(buffer.get());
}

std::string write_profile_bundle(const std::string& path, const std::string& download_name,
                                 std::string_view profile_text) {
  std::string data(BYTE_ORDER_MARK);
  data += profile_text;
  const std::string archive = single_member_zip(download_name, data, timeutil::now());
  files::replace(path, archive, 0600);
  return crypto::sha256_hex(archive);
}

}  // namespace tarvo::web

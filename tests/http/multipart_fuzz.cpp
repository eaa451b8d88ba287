// A form body as a request carries it. The input's first line is the Content-Type field value
// ("multipart/form-data; boundary=..."), the rest the body; the form is read through the request
// (the boundary parameter included) and through parse_multipart with the same boundary, small
// uploads in memory and larger ones spooled to temporary files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/request.hpp"

using namespace tarvo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string spool_dir = std::filesystem::temp_directory_path().string();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t line_end = input.find('\n');
  std::string_view content_type = input.substr(0, line_end);
  std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const FormOptions options{.memory_limit = 256, .spool_dir = spool_dir};

  Request request;
  request.method = "POST";
  request.headers.add("Content-Type", std::string(content_type));
  request.body = Spool(body.size() + 1, spool_dir);
  request.body.append(body);
  request.form_options = options;
  std::size_t uploaded = 0;
  for (const auto& [name, file] : request.files().items()) uploaded += file.size();
  (void)request.form();
  // Uploads are pieces of the body.
  if (uploaded > body.size()) std::abort();

  // The same body under the first parameter's value as the boundary, whatever the field says.
  std::size_t equals = content_type.find('=');
  if (equals != std::string_view::npos && equals + 1 < content_type.size()) {
    Args fields;
    Files files;
    parse_multipart(body, content_type.substr(equals + 1), options, fields, files);
  }
  return 0;
}

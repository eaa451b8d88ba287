// A form body as a request carries it. The input's first line is the Content-Type field value
// ("multipart/form-data; boundary=..."), the rest the body; the form is read through the request
// (the boundary parameter included) and through parse_multipart with the same boundary, small
// uploads in memory and larger ones spooled to temporary files, and from a temporary file a few
// bytes at a time.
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

  // The same body under the first parameter's value as the boundary, whatever the field says;
  // read from a temporary file through a window of a few bytes, it gives what it gives whole.
  std::size_t equals = content_type.find('=');
  if (equals != std::string_view::npos && equals + 1 < content_type.size()) {
    const std::string_view boundary = content_type.substr(equals + 1);
    Args fields;
    Files files;
    const bool whole = parse_multipart(body, boundary, options, fields, files);
    Spool spooled(0, spool_dir);
    spooled.append(body);
    Args window_fields;
    Files window_files;
    const std::size_t window = 1 + (body.empty() ? 0 : body.front() % 16);
    if (parse_multipart(spooled, boundary, options, window_fields, window_files, window) != whole ||
        window_fields.items() != fields.items() ||
        window_files.items().size() != files.items().size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < files.items().size(); ++i) {
      const auto& [name, file] = files.items()[i];
      const auto& [window_name, window_file] = window_files.items()[i];
      if (window_name != name || window_file.filename != file.filename ||
          window_file.data.str() != file.data.str()) {
        std::abort();
      }
    }
  }
  return 0;
}

#include "web/settings/logo_image.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <csetjmp>
#include <cstdio>

#include <algorithm>
#include <vector>

namespace tarvo::web {
namespace {

struct Pixels {
  volatile unsigned width = 0;
  volatile unsigned height = 0;
  std::vector<unsigned char> rgba;
};

void check_side(unsigned width, unsigned height) {
  if (width == 0 || height == 0 || width > LOGO_MAX_SIDE || height > LOGO_MAX_SIDE) {
    throw UnreadableImage("image dimensions out of range");
  }
}

Pixels decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    throw UnreadableImage(image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > LOGO_MAX_SIDE ||
      image.height > LOGO_MAX_SIDE) {
    png_image_free(&image);
    throw UnreadableImage("image dimensions out of range");
  }
  image.format = PNG_FORMAT_RGBA;
  Pixels out{image.width, image.height, {}};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw UnreadableImage(message);
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// One pass of the decoder: with `header_only` it reads the dimensions into `out`; otherwise the
// pixels go into out.rgba, sized by the caller from the checked header. No object with a
// destructor is made between the setjmp and the end of decoding.
void jpeg_pass(const std::string& bytes, Pixels& out, bool header_only) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    throw UnreadableImage("not a readable JPEG image");
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  if (header_only) {
    out.width = info.image_width;
    out.height = info.image_height;
    jpeg_destroy_decompress(&info);
    return;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_width != out.width || info.output_height != out.height) {
    jpeg_destroy_decompress(&info);
    throw UnreadableImage("JPEG size changed");
  }
  unsigned char* base = out.rgba.data();
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = base + static_cast<size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

// The header first, so that the buffer is made only for an image of an allowed size.
Pixels decode_jpeg(const std::string& bytes) {
  Pixels out;
  jpeg_pass(bytes, out, true);
  check_side(out.width, out.height);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  jpeg_pass(bytes, out, false);
  return out;
}

std::string encode_png(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.rgba.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.rgba.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string to_rgba_png(const std::string& bytes) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= sizeof kPng && std::equal(kPng, kPng + sizeof kPng, data)) {
    return encode_png(decode_png(bytes));
  }
  if (bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return encode_png(decode_jpeg(bytes));
  }
  throw UnreadableImage("not a PNG or JPEG image");
}

}  // namespace tarvo::web

// The panel's title and logo over HTTP on both engines: uploads of PNG and JPEG images made
// here with libpng and libjpeg, the refusals (name, size, content, dimensions) that store
// nothing, the reset, the logo route without a login, and the title and logo on the pages.
#include <png.h>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>
#include <cstdio>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/settings_upkeep.hpp"
#include "support/user_route_fixture.hpp"
#include "web/settings/panel_branding.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using testing::RouteReply;

// Sends branding forms through the web application and checks each request by its reply, the
// settings document and the logo file on disk. The images are encoded in memory, so their size and
// channels are known exactly, and a stored logo is decoded again to compare its shape. The fixture
// builds the multipart body by hand, which lets a test choose the file name, the content and the
// session separately. Inside the upload and reset tests the order matters: later requests start
// from the title and logo that earlier ones left.
std::string make_png(unsigned width, unsigned height, png_uint_32 format = PNG_FORMAT_RGB) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  // PNG_IMAGE_SIZE works from the width, height and format, so these are set first. A 4 by 3 RGB
  // image needs 4 * 3 * 3 = 36 bytes.
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes into a string
  // of that size. The row stride of 0 means rows without gaps.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string jpeg_image(unsigned width, unsigned height) {
  jpeg_compress_struct info{};
  // The error handler must be in place before jpeg_create_compress, which may already report
  // through it. The standard handler exits the process on a fatal error, so no call below is
  // checked.
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates the output and enlarges it as needed; the
  // caller owns it afterwards.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the input description has to come before this call.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  // One grey row serves for the whole height; jpeg_write_scanlines moves next_scanline on, which
  // ends the loop.
  std::vector<unsigned char> row(width * 3, 0x40);
  while (info.next_scanline < height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  // The pointer and size are final only after jpeg_finish_compress. Destroying the compressor does
  // not release this buffer, hence the separate free.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// Width, height and whether it is 8-bit RGBA, of a stored PNG.
struct PngShape {
  unsigned width = 0, height = 0;
  bool rgba = false;
  bool operator==(const PngShape&) const = default;
};
PngShape shape_of(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Bytes that are no PNG give the empty 0 by 0 shape, so a JPEG stored without conversion would
  // fail the comparison.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  PngShape out{image.width, image.height, image.format == PNG_FORMAT_RGBA};
  // The pixels are never read, so the reader's state has to be released by hand.
  png_image_free(&image);
  return out;
}

class PanelBrandingTest : public testing::UserRouteTest {
 protected:
  // Without a filename the file part is left out altogether, which is the title-only request.
  RouteReply save(const std::string& title, const std::optional<std::string>& filename = {},
                  const std::string& content = "", const pyjson::Json& session = admin()) {
    const std::string boundary = "tarvo-branding-7d2";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"panel_title\"\r\n\r\n" + title +
                       "\r\n";
    if (filename) {
      body += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"logo_file\"; filename=\"" + *filename +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return send("POST", "/save_panel_branding", session, body,
                "multipart/form-data; boundary=" + boundary);
  }
  static json answer(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
  // Answers "absent" for a missing key, so that a key never written can be told from one stored as
  // null.
  json stored(const char* key) {
    json settings = json::parse(root().read("/root/settings.json"));
    return settings.contains(key) ? settings[key] : json("absent");
  }
  bool logo_stored() { return std::filesystem::exists(root().path(core::CUSTOM_LOGO_PATH)); }
};

TEST_P(PanelBrandingTest, RefusedLogosStoreNeitherTitleNorLogo) {
  const std::string png = make_png(4, 3);
  std::string too_big = png;
  // The file still begins as a valid PNG and is one byte over the limit, so only its size can be
  // the reason for the refusal.
  too_big.resize(web::PANEL_LOGO_MAX_BYTES + 1, '\0');
  struct Case {
    std::string filename;
    std::string content;
    const char* message;
  };
  // The first two cases carry a valid image under a wrong name. The two with 4097 are well-formed
  // images, one too wide and one too high.
  const Case cases[] = {
      {"logo.jpg", png, "Logo must be a PNG file."},
      {"logo.png.txt", png, "Logo must be a PNG file."},
      {"logo.png", too_big, "Logo file must be under 5MB."},
      {"logo.png", "not an image at all", "Invalid or corrupted PNG file."},
      {"logo.png", png.substr(0, png.size() / 2), "Invalid or corrupted PNG file."},
      {"logo.png", make_png(4097, 1), "Invalid or corrupted PNG file."},
      {"logo.png", jpeg_image(1, 4097), "Invalid or corrupted PNG file."},
  };
  for (const Case& c : cases) {
    RouteReply r = save("Brand", c.filename, c.content);
    EXPECT_EQ(r.status, 400) << c.filename << " " << c.message;
    EXPECT_EQ(r.json, answer(false, c.message));
  }
  // Each refused request also carried the title "Brand"; its absence shows that nothing is saved
  // ahead of the logo check.
  EXPECT_EQ(stored("panel_title"), "absent");
  EXPECT_EQ(stored("panel_logo_url"), "absent");
  EXPECT_FALSE(logo_stored());
  // A sub-admin is turned away before anything runs.
  EXPECT_NE(save("Brand", "logo.png", png, seller(1)).status, 200);
  EXPECT_EQ(stored("panel_title"), "absent");
}

TEST_P(PanelBrandingTest, UploadsAreStoredAsRgbaPngAndServedWithoutLogin) {
  EXPECT_EQ(send("GET", "/panel_logo_asset?v=1", nullptr).status, 404);

  // A JPEG named .PNG is accepted and stored as an RGBA PNG of its own size.
  RouteReply saved = save("  My VPN  ", "LOGO.PNG", jpeg_image(20, 10));
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json, answer(true, "Panel branding saved."));
  EXPECT_EQ(stored("panel_title"), "My VPN");
  const std::string url = stored("panel_logo_url").get<std::string>();
  EXPECT_TRUE(url.starts_with("/panel_logo_asset?v=")) << url;
  EXPECT_EQ(shape_of(root().read(core::CUSTOM_LOGO_PATH)), (PngShape{20, 10, true}));

  RouteReply served = send("GET", url, nullptr);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, root().read(core::CUSTOM_LOGO_PATH));

  // Exactly the limit passes (a PNG with padding after its end).
  std::string padded = make_png(2, 2, PNG_FORMAT_GA);
  // Together with the refusal of one byte more, this fixes the limit as inclusive.
  padded.resize(web::PANEL_LOGO_MAX_BYTES, '\0');
  EXPECT_EQ(save("My VPN", "l.png", padded).status, 200);
  // The size of 2 by 2 shows that the earlier 20 by 10 logo was replaced, and grey with alpha
  // became RGBA.
  EXPECT_EQ(shape_of(root().read(core::CUSTOM_LOGO_PATH)), (PngShape{2, 2, true}));

  // The title alone: the logo stays; blanks bring the default title back.
  EXPECT_EQ(save("Other").status, 200);
  EXPECT_EQ(stored("panel_title"), "Other");
  EXPECT_TRUE(stored("panel_logo_url").get<std::string>().starts_with("/panel_logo_asset?v="));
  EXPECT_TRUE(logo_stored());
  EXPECT_EQ(save("   ").status, 200);
  // A blank title is stored as null, not as an empty string.
  EXPECT_EQ(stored("panel_title"), nullptr);

  // The login page shows the stored logo and the default title.
  RouteReply login = send("GET", "/login", nullptr);
  EXPECT_NE(login.body.find("src=\"/panel_logo_asset?v="), std::string::npos);
  EXPECT_NE(login.body.find("TarvOPanel"), std::string::npos);
}

TEST_P(PanelBrandingTest, ResetRemovesTheLogoFilesEvenWhenThereAreNone) {
  ASSERT_EQ(save("Kept", "logo.png", make_png(3, 3)).status, 200);
  ASSERT_TRUE(logo_stored());
  // The second round finds no logo file left and must still answer with success.
  for (int i = 0; i < 2; ++i) {
    RouteReply r = call("POST", "/reset_panel_logo", admin());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, answer(true, "Logo reset to default."));
    EXPECT_EQ(stored("panel_logo_url"), nullptr);
    EXPECT_EQ(stored("panel_title"), "Kept");
    EXPECT_FALSE(logo_stored());
  }
  EXPECT_EQ(send("GET", "/panel_logo_asset", nullptr).status, 404);
  RouteReply login = send("GET", "/login", nullptr);
  EXPECT_NE(login.body.find("src=\"/static/img/logo.png\""), std::string::npos);
  EXPECT_NE(login.body.find("Kept"), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(PanelBrandingTest);

}  // namespace
}  // namespace tarvo::app

#pragma once
// The panel logo's image handling: an uploaded PNG or JPEG read (its dimensions first, bounded)
// and written again as an RGBA PNG of the same size.
#include <stdexcept>
#include <string>

namespace tarvo::web {

// Largest logo width and height that is decoded.
inline constexpr unsigned LOGO_MAX_SIDE = 4096;

// Not an image that can be read, or larger than LOGO_MAX_SIDE on a side.
class UnreadableImage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The image in `bytes` (PNG or JPEG, by content, not by name) as the bytes of an RGBA PNG.
// Throws UnreadableImage.
std::string to_rgba_png(const std::string& bytes);

}  // namespace tarvo::web

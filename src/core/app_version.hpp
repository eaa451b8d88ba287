#pragma once

namespace tarvo::core {

// The panel's release, shown in pages and used to version static-file links.
inline constexpr const char* APP_VERSION = "4.0.3.1";

}  // namespace tarvo::core

#include "router/constants.hpp"

namespace tarvo::router {

bool is_geosite_category(std::string_view slug) {
  for (const auto& table : {std::span<const GeositeCategory>(ROUTING_GEOSITE_CATEGORIES),
                            std::span<const GeositeCategory>(ROUTING_GEOSITE_GAME_CATEGORIES)}) {
    for (const auto& [known, label] : table) {
      if (slug == known) return true;
    }
  }
  return false;
}

}  // namespace tarvo::router

#include "base/pyround.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarvo::pytext {

double round_ndigits(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value to the nearest decimal, ties to even.
  char text[400];
  std::snprintf(text, sizeof text, "%.*f", ndigits, value);
  return std::strtod(text, nullptr);
}

int64_t round_half_even(double value) {
  return static_cast<int64_t>(std::nearbyint(value));
}

}  // namespace tarvo::pytext

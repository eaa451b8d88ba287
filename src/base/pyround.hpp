#pragma once
// Python's rounding of floats, which the figures the system shows rely on.
#include <cstdint>

namespace tarvo::pytext {

// Python round(x, ndigits) of a float: the value exactly as the machine holds it, correctly
// rounded to ndigits decimals, an exact half going to the even digit (0.25 -> 0.2, 0.35 -> 0.3
// since 0.35 is held as 0.34999...). round_half_even(x) is Python's round(x): the nearest
// integer, 2.5 -> 2, 3.5 -> 4.
double round_ndigits(double value, int ndigits);
int64_t round_half_even(double value);

}  // namespace tarvo::pytext

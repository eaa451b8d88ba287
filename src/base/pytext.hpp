#pragma once
// Python-compatible text conversions that stored files and peers rely on.
#include <string>

namespace tarvo::pytext {

// repr() of a Python float: shortest round-trip digits, "10.0", "1e+16", "1.5e-05", "inf", "nan".
std::string float_repr(double value);

// A number as Python prints the value a caller passed: an integral value as an int ("30"),
// anything else as float_repr ("2.5").
std::string number_text(double value);

}  // namespace tarvo::pytext

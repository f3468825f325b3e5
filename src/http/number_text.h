#pragma once

#include <string>

namespace quenby {

// 10 to the power n, for n from 0 to 308, as the compiler rounds the literal.
double power_of_ten(int n);

// The shortest digits that read back as value, written positionally (never
// with an exponent) and always with a decimal point, as Rust's Display
// writes an f64: "1.0", "0.001", "-0.0", "100000000000000000000.0".
std::string format_float(double value);

}  // namespace quenby

// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The document's one float form, used by every writer of the project (effect and clip writer,
// property writer, the lowering) and by reader errors ("floating point `10.0`").
//
// Shortest decimal digits that read back to the same value at the value's own width. With the
// value written d.ddd x 10^e, plain notation is used for -5 <= e <= 15 (64-bit) or -6 <= e <= 12
// (32-bit), else exponent notation:
//
//   format_f64(1.0)     == "1.0"      format_f64(0.00001) == "0.00001"
//   format_f64(1e16)    == "1e+16"    format_f64(1.5e-7)  == "1.5e-7"
//   format_f64(-0.0)    == "-0.0"     format_f64(NAN)     == "null"
#pragma once

#include <string>

namespace dwelmor_shared {

std::string format_f64(double v);
std::string format_f32(float v);

// Append forms, for writers that build one string.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

}  // namespace dwelmor_shared

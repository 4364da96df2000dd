// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_shared/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dwelmor_shared {
namespace {

// Lays out shortest scientific digits ("-1.2345e+07") by the writer's rule.
void lay_out(std::string& out, const char* first, const char* last, int plain_lo, int plain_hi) {
  // A leading minus is copied through unchanged, so negative zero ("-0e+00") comes out as "-0.0".
  const char* p = first;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::string digits;
  // Gathers the significand digits without the point and stops at the exponent: "1.2345e+07" gives
  // digits "12345" and exp 7.
  while (p != last && *p != 'e') {
    if (*p != '.') digits.push_back(*p);
    ++p;
  }
  int exp = 0;
  if (p != last) exp = std::atoi(std::string(p + 1, last).c_str());
  if (digits == "0") exp = 0;

  // Exponents inside [plain_lo, plain_hi] are written without an exponent: exp 7 gives int_len 8
  // and "12345000.0", and digits "15" with exp -3 give "0.", two zeros and "15", so "0.0015".
  if (exp >= plain_lo && exp <= plain_hi) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // Anything else keeps scientific form with a signed, unpadded exponent, so 1e20 becomes "1e+20".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(std::abs(exp));
}

}  // namespace

void append_f64(std::string& out, double v) {
  // NaN and both infinities are written as the word null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  lay_out(out, buf, r.ptr, -5, 15);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Floats use a narrower plain range, exponents -6 through 12.
  lay_out(out, buf, r.ptr, -6, 12);
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

}  // namespace dwelmor_shared

// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/compositor/lut.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <optional>
#include <string>

namespace dwelmor_engine::lut {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether a decimal number that does not fit a float is too small rather than too large: the
// decimal exponent of its first significant digit, with the written exponent added, is negative.
bool below_one(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  std::int64_t int_digits = 0, index = 0, first = -1;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!after_point) ++int_digits;
      if (first < 0 && c != '0') first = index;
      ++index;
    } else {
      break;
    }
  }
  if (first < 0) return true;  // all zeros
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return int_digits - 1 - first + exponent < 0;
}

// The whole token as a 32-bit float, correctly rounded: an optional leading "+" is allowed, and
// a value too small for a float reads as a zero of its sign (one too large is refused).
std::optional<float> read_float(std::string_view token) {
  if (token.starts_with('+')) {
    token.remove_prefix(1);
    if (token.starts_with('+') || token.starts_with('-')) return std::nullopt;
  }
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (end != token.data() + token.size() || token.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range && below_one(token))
    return token.starts_with('-') ? -0.0f : 0.0f;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// An unsigned 32-bit decimal with an optional leading "+"; anything larger is not a number.
std::optional<std::uint32_t> read_size(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// The three tokens after the keyword; a missing or unreadable one takes `fallback`.
std::array<float, 3> read_domain(const std::vector<std::string_view>& tokens, float fallback) {
  std::array<float, 3> out{fallback, fallback, fallback};
  for (std::size_t c = 0; c < 3 && c + 1 < tokens.size(); ++c)
    out[c] = read_float(tokens[c + 1]).value_or(fallback);
  return out;
}

}  // namespace

common::Result<CubeLut> CubeLut::parse(std::string_view text) {
  std::optional<std::uint32_t> size;
  std::array<float, 3> dmin{0.0f, 0.0f, 0.0f}, dmax{1.0f, 1.0f, 1.0f};
  std::vector<float> values;

  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view raw = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;

    const auto tokens = tokens_of(line);
    const std::string_view key = tokens.front();
    if (key == "LUT_1D_SIZE") return common::fail("1D LUTs are not supported (need a 3D .cube)");
    if (key == "LUT_3D_SIZE") {
      if (tokens.size() < 2) return common::fail("LUT_3D_SIZE missing value");
      const auto n = read_size(tokens[1]);
      if (!n) return common::fail("LUT_3D_SIZE not a number");
      if (*n < kMinEdge || *n > kMaxEdge)
        return common::fail(fmt::format("unreasonable LUT size {}", *n));
      size = *n;
    } else if (key == "DOMAIN_MIN") {
      dmin = read_domain(tokens, 0.0f);
    } else if (key == "DOMAIN_MAX") {
      dmax = read_domain(tokens, 1.0f);
    } else if (key == "TITLE") {
      continue;
    } else {
      std::array<float, 3> rgb{};
      for (std::size_t c = 0; c < 3; ++c) {
        const auto v = c < tokens.size() ? read_float(tokens[c]) : std::nullopt;
        if (!v) return common::fail(fmt::format("bad row: {}", line));
        rgb[c] = *v;
      }
      values.insert(values.end(), rgb.begin(), rgb.end());
    }
  }

  if (!size) return common::fail("no LUT_3D_SIZE in file");
  const std::uint64_t expected = std::uint64_t{*size} * *size * *size * 3;
  if (values.size() != expected) {
    return common::fail(
        fmt::format("row count mismatch: got {} values, expected {}", values.size(), expected));
  }
  for (std::size_t c = 0; c < 3; ++c) {
    if (dmin[c] == 0.0f && dmax[c] == 1.0f) continue;
    const float span = std::max(dmax[c] - dmin[c], 0.000001f);
    for (std::size_t i = c; i < values.size(); i += 3) values[i] = (values[i] - dmin[c]) / span;
  }
  return CubeLut{std::move(values), *size};
}

std::vector<float> resample(std::span<const float> values, std::uint32_t from, std::uint32_t to) {
  if (from == to) return {values.begin(), values.end()};
  struct Tap {
    std::size_t i0, i1;
    float frac;
  };
  // The two neighbours and the weight of each target index, the same on every axis.
  std::vector<Tap> taps(to);
  for (std::uint32_t t = 0; t < to; ++t) {
    const double x = double(t) * double(from - 1) / double(to - 1);
    const auto i0 = static_cast<std::size_t>(x);
    taps[t] = {i0, std::min<std::size_t>(i0 + 1, from - 1), static_cast<float>(x - double(i0))};
  }
  const std::size_t n = from;
  auto at = [&](std::size_t r, std::size_t g, std::size_t b, std::size_t c) {
    return values[((b * n + g) * n + r) * 3 + c];
  };
  auto lerp = [](float a, float b, float f) { return a + (b - a) * f; };
  std::vector<float> out;
  out.reserve(std::size_t{to} * to * to * 3);
  for (const Tap& b : taps) {
    for (const Tap& g : taps) {
      for (const Tap& r : taps) {
        for (std::size_t c = 0; c < 3; ++c) {
          const float c00 = lerp(at(r.i0, g.i0, b.i0, c), at(r.i1, g.i0, b.i0, c), r.frac);
          const float c10 = lerp(at(r.i0, g.i1, b.i0, c), at(r.i1, g.i1, b.i0, c), r.frac);
          const float c01 = lerp(at(r.i0, g.i0, b.i1, c), at(r.i1, g.i0, b.i1, c), r.frac);
          const float c11 = lerp(at(r.i0, g.i1, b.i1, c), at(r.i1, g.i1, b.i1, c), r.frac);
          out.push_back(lerp(lerp(c00, c10, g.frac), lerp(c01, c11, g.frac), b.frac));
        }
      }
    }
  }
  return out;
}

std::uint16_t float_to_half(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t mag = bits & 0x7fff'ffffu;
  if (mag >= 0x7f80'0000u) {
    // Infinity stays infinity; NaN keeps its top payload bits and stays quiet.
    if (mag == 0x7f80'0000u) return sign | 0x7c00u;
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((mag >> 13) & 0x3ffu));
  }
  if (mag >= 0x477f'f000u) return sign | 0x7c00u;  // 65520 and up round past the largest half
  // Round the dropped bits to nearest, ties to even; a carry moves into the exponent correctly.
  auto round_shift = [](std::uint32_t m, unsigned shift) {
    std::uint32_t h = m >> shift;
    const std::uint32_t rest = m & ((1u << shift) - 1u), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return h;
  };
  if (mag >= 0x3880'0000u) {  // a normal half: rebias the exponent, keep 10 mantissa bits
    return static_cast<std::uint16_t>(sign | round_shift(mag - ((127u - 15u) << 23), 13));
  }
  // A subnormal half counts units of 2^-24: the float's significand shifted by its exponent.
  const std::uint32_t exponent = mag >> 23;
  const unsigned shift = 126u - exponent;
  if (shift > 24) return sign;
  return static_cast<std::uint16_t>(sign | round_shift((mag & 0x7f'ffffu) | 0x80'0000u, shift));
}

}  // namespace dwelmor_engine::lut

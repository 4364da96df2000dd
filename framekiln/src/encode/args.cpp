// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/encode/args.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace framekiln {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must already be lower case:
// equals_ignoring_case("INFINITY", "infinity") holds, but a mixed-case `b` never matches anything.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Whether `s` (without its sign) is digits with an optional fraction and exponent.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone "." or an empty string has no digits and is refused, while "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent needs at least one digit, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Any leftover character, such as a second '.', a space or an 'x' of a hex form, makes the whole
  // text invalid.
  return i == s.size();
}

}  // namespace

// Accepts ASCII digits after at most one leading '+', with no whitespace or '-', and any value
// from 0 up to `max`.
common::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return common::fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return common::fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (!is_digit(c)) return common::fail("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This tests value * 10 + d > max without computing the product. With max = 4294967295 and
    // value = 429496729, d = 6 gives (max - 6) / 10 = 429496728, which is an overflow. d = 5 gives
    // 429496729, which is not, and the value becomes 4294967295.
    if (value > (max - d) / 10) overflow = true;
    // After an overflow the loop still scans the rest, so a later non-digit reports "invalid
    // digit" rather than "too large".
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return common::fail("number too large to fit in target type");
  return value;
}

// Accepts an optional sign followed by "inf", "infinity" or "nan" in any case, or by a decimal
// literal. Leading spaces and hex forms are refused.
common::Result<double> parse_float(std::string_view text) {
  if (text.empty()) return common::fail("cannot parse float from empty string");
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // The sign is not applied to NaN.
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_literal(body)) return common::fail("invalid float literal");
  // The text is a checked decimal literal by now; strtod rounds it correctly and goes to
  // infinity or zero (through the subnormals) at the ends of the range, as wanted.
  const std::string literal(body);
  const double value = std::strtod(literal.c_str(), nullptr);
  // `body` had its sign removed, so the sign is put back here, and "-0" gives negative zero.
  return sign * value;
}

// Flags may come in any order, and a flag given twice keeps its last value. A value is the next
// argument even when it starts with "--". No arguments gives a default Args.
common::Result<Args> Args::parse(std::span<const std::string> arguments) {
  Args args;
  using Setter = std::function<common::Status(Args&, const std::string&)>;
  // Flags with a value, and how each stores it.
  auto text = [](std::optional<std::string> Args::*field) -> Setter {
    return [field](Args& a, const std::string& v) -> common::Status {
      a.*field = v;
      return {};
    };
  };
  auto path = [](std::optional<std::filesystem::path> Args::*field) -> Setter {
    return [field](Args& a, const std::string& v) -> common::Status {
      a.*field = std::filesystem::path(v);
      return {};
    };
  };
  // The flag is kept so that an error reads, for example, "--frame: invalid digit found in
  // string".
  auto u64 = [](std::string_view flag, std::optional<std::uint64_t> Args::*field) -> Setter {
    return [flag, field](Args& a, const std::string& v) -> common::Status {
      auto n = parse_unsigned(v, std::numeric_limits<std::uint64_t>::max());
      if (!n) return common::fail(fmt::format("{}: {}", flag, n.error()));
      a.*field = *n;
      return {};
    };
  };
  auto u32 = [](std::string_view flag, std::optional<std::uint32_t> Args::*field) -> Setter {
    return [flag, field](Args& a, const std::string& v) -> common::Status {
      // Bounding by the u32 maximum keeps the cast below from truncating: "--width 4294967296"
      // fails with "number too large to fit in target type".
      auto n = parse_unsigned(v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return common::fail(fmt::format("{}: {}", flag, n.error()));
      a.*field = static_cast<std::uint32_t>(*n);
      return {};
    };
  };
  auto f64 = [](std::string_view flag, std::optional<double> Args::*field) -> Setter {
    return [flag, field](Args& a, const std::string& v) -> common::Status {
      auto n = parse_float(v);
      if (!n) return common::fail(fmt::format("{}: {}", flag, n.error()));
      a.*field = *n;
      return {};
    };
  };
  const std::map<std::string_view, Setter> with_value = {
      {"--idle-exit", u64("--idle-exit", &Args::idle_exit)},
      {"--export-id", text(&Args::export_id)},
      {"--timeline", path(&Args::timeline)},
      {"--project", text(&Args::project)},
      {"--out", path(&Args::out)},
      {"--png", path(&Args::png)},
      {"--frame", u64("--frame", &Args::frame)},
      {"--fps", f64("--fps", &Args::fps)},
      {"--width", u32("--width", &Args::width)},
      {"--height", u32("--height", &Args::height)},
      {"--codec", text(&Args::codec)},
      {"--container", text(&Args::container)},
      {"--bitrate", text(&Args::bitrate)},
      {"--prores-profile", text(&Args::prores_profile)},
      {"--in-frame", u64("--in-frame", &Args::in_frame)},
      {"--out-frame", u64("--out-frame", &Args::out_frame)},
      {"--poster-frame", u64("--poster-frame", &Args::poster_frame)},
      {"--normalize-lufs", f64("--normalize-lufs", &Args::normalize_lufs)},
  };

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--watch") {
      args.watch = true;
    } else if (arg == "--probe-gpu") {
      args.probe_gpu = true;
    } else if (auto it = with_value.find(arg); it != with_value.end()) {
      // A flag given as the last argument, such as a trailing "--out", fails with "--out needs a
      // value".
      if (i + 1 >= arguments.size()) return common::fail(fmt::format("{} needs a value", arg));
      // The pre-increment consumes the value, so the loop does not read it again as a flag.
      PLOVIK_RETURN_IF_ERROR(it->second(args, arguments[++i]));
    } else {
      return common::fail(fmt::format("unknown arg {}", arg));
    }
  }
  return args;
}

// Only these five fields carry over; any other field of EncodeOptions keeps its default member
// initializer.
encode::EncodeOptions Args::encode_options() const {
  return {.bitrate = bitrate,
          .prores_profile = prores_profile,
          .fps = fps,
          .width = width,
          .height = height};
}

}  // namespace framekiln

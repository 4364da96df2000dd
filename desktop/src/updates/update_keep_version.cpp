// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Semantic versions: a strict parser and the order that decides whether an update is newer.
#include <charconv>

#include "app_lib/updates/update_keep.hpp"

namespace app_lib::update_keep {
namespace {

// ASCII digits only, independent of locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Only "0" may start with zero; from_chars fails on values beyond 64 bits, e.g.
// "18446744073709551616".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // beyond 64 bits
  return v;
}

// Dot-separated identifiers; `numbers_plain` refuses numeric ones with leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numbers_plain) {
  // Empty parts are refused, so "rc..1", a leading dot or a trailing dot all fail.
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!identifier_char(c)) return std::nullopt;
    }
    // "01" is refused in prerelease identifiers but allowed in build ones, where numbers_plain is
    // false.
    if (numbers_plain && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Digit strings by value: shorter (without leading zeros) is smaller; equal values order by
// their written length ("1" before "01").
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros; an all-zero string leaves an empty view because find_first_not_of
  // returns npos, clamped to size.
  std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Fewer significant digits is smaller: "7" against "10" compares lengths 1 and 2, so less.
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = va.compare(vb) <=> 0; c != 0) return c;
  // Equal values break ties by written length: "1" against "01" is less.
  return a.size() <=> b.size();
}

// Numeric identifiers sort before alphanumeric ones; when one list is a prefix of the other, the
// shorter is smaller.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

// '+' is cut first, then the first '-' of what remains, so "1.0.0-rc-1+b-2" gives pre ["rc-1"] and
// build ["b-2"].
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its prereleases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata also decides here: 1.0.0 < 1.0.0+b, and two builds compare like prerelease
  // identifiers.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

// Leading 'v's are stripped only from the offered version; if either text fails to parse, nothing
// counts as newer.
bool newer(std::string_view version, std::string_view running) {
  while (version.starts_with('v')) version.remove_prefix(1);
  auto offered = parse_version(version);
  auto current = parse_version(running);
  return offered && current && compare(*offered, *current) > 0;
}

}  // namespace app_lib::update_keep

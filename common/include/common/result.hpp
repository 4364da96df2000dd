// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Errors as values. Most functions return `common::Result<T>`: a value or a plain-language error
// text. Libraries with an error enumeration of their own use std::expected<T, TheirError>.
//
//   common::Result<int> parse(std::string_view s);
//   PLOVIK_ASSIGN_OR_RETURN(int n, parse(text));
//   PLOVIK_RETURN_IF_ERROR(write_all(fd, bytes));
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <utility>

namespace common {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// One exception type for what counts as a panic: a broken invariant, a thread that cannot start.
// Watch mode catches it per export; everywhere else it ends the process. It remembers where it
// was raised, which the panic hook (common/panic.hpp) reports.
struct Panic : std::exception {
  explicit Panic(std::string m, std::source_location where = std::source_location::current())
      : message(std::move(m)), location(where) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
  std::source_location location;
};

}  // namespace common

#define PLOVIK_CONCAT_INNER_(a, b) a##b
#define PLOVIK_CONCAT_(a, b) PLOVIK_CONCAT_INNER_(a, b)

// Returns the error of an expected-valued expression from the enclosing function.
#define PLOVIK_RETURN_IF_ERROR(expr)                                                \
  do {                                                                              \
    auto plovik_status_ = (expr);                                                   \
    if (!plovik_status_) return std::unexpected(std::move(plovik_status_).error()); \
  } while (false)

// Declares `lhs` from the value of an expected-valued expression, or returns its error.
#define PLOVIK_ASSIGN_OR_RETURN(lhs, expr) \
  PLOVIK_ASSIGN_OR_RETURN_IMPL_(PLOVIK_CONCAT_(plovik_result_, __LINE__), lhs, expr)
#define PLOVIK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

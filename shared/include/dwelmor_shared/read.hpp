// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Reading the timeline document from JSON text.
//
// One set of rules for every type: object form (keys in any order, unknown keys skipped, repeated
// or missing required keys refused) or array form (values in declaration order); exact enum names;
// nesting at most 127 levels; the first error ends the reading and carries its line and column.
//
//   auto project = dwelmor_shared::read_project(text);
//   if (!project) log->warn("{}", project.error().to_string());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dwelmor_shared/project.hpp"

namespace dwelmor_shared {

struct ReadError {
  std::string message;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // bytes since the last newline before the stop
  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const ReadError&) const = default;
};

std::expected<Project, ReadError> read_project(std::string_view json);

}  // namespace dwelmor_shared

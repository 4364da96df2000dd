// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Runs a command to its end in a test and keeps what it wrote to standard output.
#pragma once

#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/process.hpp"

namespace framekiln::testing {

// Standard output and exit of a command; its standard input is empty, its standard error
// inherited. A command that cannot start throws.
inline std::pair<std::string, common::ExitStatus> command_output(common::Command cmd) {
  auto child = cmd.set_stdin(common::Stdio::null()).set_stdout(common::Stdio::pipe()).spawn();
  if (!child) throw std::runtime_error("spawn " + cmd.program() + ": " + child.error());
  common::UniqueFd out = child->take_stdout();
  std::string text;
  std::array<char, 65536> buf{};
  for (ssize_t n; (n = ::read(out.get(), buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return {text, child->wait().value()};
}

}  // namespace framekiln::testing

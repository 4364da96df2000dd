// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's command line: the mode flags and the export options. Claimed exports fill the same
// record from their parameters, so the export driver reads its options from here whatever the mode.
//
//   PLOVIK_ASSIGN_OR_RETURN(framekiln::Args args, framekiln::Args::parse(argv_after_program));
//   if (args.probe_gpu) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framekiln/encode/encode.hpp"

namespace framekiln {

struct Args {
  bool watch = false;                             // --watch
  std::optional<std::uint64_t> idle_exit;         // --idle-exit, seconds
  bool probe_gpu = false;                         // --probe-gpu
  std::optional<std::string> export_id;           // --export-id
  std::optional<std::filesystem::path> timeline;  // --timeline: an editor project document
  std::optional<std::string> project;             // --project: a project id of the hosted database
  std::optional<std::filesystem::path> out;       // --out: the export
  std::optional<std::filesystem::path> png;       // --png: one frame
  std::optional<std::uint64_t> frame;             // --frame, for --png
  // Export options.
  std::optional<double> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> codec;
  std::optional<std::string> container;
  std::optional<std::string> bitrate;
  std::optional<std::string> prores_profile;
  std::optional<std::uint64_t> in_frame;
  std::optional<std::uint64_t> out_frame;
  std::optional<std::uint64_t> poster_frame;
  std::optional<double> normalize_lufs;

  // Reads the arguments after the program name, left to right. A flag with a value takes the
  // next argument as it is (even "--watch"); a repeated flag keeps its last value. Errors:
  // "{flag} needs a value", "{flag}: {number error}" and "unknown arg {arg}".
  static common::Result<Args> parse(std::span<const std::string> arguments);

  // The options the encoder reads.
  encode::EncodeOptions encode_options() const;
};

// Decimal unsigned numbers with an optional leading "+", up to `max`. Errors: "cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in
// target type".
common::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// A decimal float ("1", "-2.5", ".5", "1e3", "inf", "NaN"; no spaces, no hexadecimal). Too large
// a value is infinite, too small a value 0. Errors: "cannot parse float from empty string",
// "invalid float literal".
common::Result<double> parse_float(std::string_view text);

}  // namespace framekiln

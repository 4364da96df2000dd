// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// 3D lookup tables read from ".cube" text, and the maths the compositor's LUT atlas needs:
// trilinear resampling to a common edge and conversion to half floats.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto cube, lut::CubeLut::parse(text));
//   compositor.insert_lut(url, std::move(cube));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace dwelmor_engine::lut {

// The smallest and largest edge a file may declare.
inline constexpr std::uint32_t kMinEdge = 2;
inline constexpr std::uint32_t kMaxEdge = 129;

struct CubeLut {
  // edge³ red, green, blue triples in file order: red index fastest, then green, then blue.
  std::vector<float> values;
  std::uint32_t edge = 0;

  // Reads the text of a ".cube" file. Errors are one-line messages naming what was wrong.
  static common::Result<CubeLut> parse(std::string_view text);
};

// The cube's triples (edge `from`, file order) trilinearly resampled to edge `to`. Both edges are
// at least 2; equal edges give a copy.
std::vector<float> resample(std::span<const float> values, std::uint32_t from, std::uint32_t to);

// The IEEE half-precision bits nearest to `value` (ties to even; overflow gives infinity,
// NaN stays NaN).
std::uint16_t float_to_half(float value);

}  // namespace dwelmor_engine::lut

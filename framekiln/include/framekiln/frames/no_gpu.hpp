// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The compositor of an engine that draws nothing: it serves the timeline and sound sides, so that
// a job can load its timeline, plan, mix and encode sound without a GPU device. Drawing fails
// (the base class's Gpu errors). The LUTs it is given are kept for the GPU compositor that
// replaces it once the job renders (Job::bring_up_gpu).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "dwelmor_engine/compositor/compositor.hpp"
#include "dwelmor_engine/compositor/lut.hpp"

namespace framekiln::gpu {

class NoGpuCompositor final : public dwelmor_engine::compositor::Compositor {
 public:
  void clear_slots() override {}
  void insert_lut(const std::string& url, dwelmor_engine::lut::CubeLut cube) override {
    luts_.insert_or_assign(url, std::move(cube));
  }

  // The LUTs given so far, by URL; none are left here.
  std::map<std::string, dwelmor_engine::lut::CubeLut> take_luts() { return std::move(luts_); }

 private:
  std::map<std::string, dwelmor_engine::lut::CubeLut> luts_;
};

}  // namespace framekiln::gpu

// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The LUT atlas: slices in URL order, zero slices for cubes not loaded, the common edge, reuse
// across frames and the rebuild after a cube arrives.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compositor_fixture.hpp"
#include "dwelmor_engine/compositor/lut.hpp"

namespace dwelmor_engine::testing {
namespace {

using compositor::LayerDesc;
using lut::CubeLut;

// A cube of `edge` whose every entry is (value, value / 2, value / 4) of a ramp 0..1.
CubeLut ramp_cube(std::uint32_t edge) {
  CubeLut cube{{}, edge};
  const std::size_t n = std::size_t{edge} * edge * edge;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = float(i) / float(n - 1);
    cube.values.insert(cube.values.end(), {v, v / 2, v / 4});
  }
  return cube;
}

class LutAtlasGpuTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    if (!comp_) return;
    comp_->set_atlas_upload_observer([this](const std::string& key, std::span<const std::byte> b) {
      ++uploads_;
      auto& halves = uploaded_[key];
      halves.resize(b.size() / 2);
      std::memcpy(halves.data(), b.data(), b.size());
    });
  }

  // Composites one frame of a layer using `urls` (no source: the layer reads the blank texture).
  void draw(std::vector<std::string> urls) {
    LayerDesc layer;
    layer.lut_urls = std::move(urls);
    auto target = make_target(8, 8);
    auto r = comp_->composite({&layer, 1}, target.view, 8, 8, 0);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // The four halves of texel (r, g, z) of an uploaded atlas of edge n.
  static std::array<std::uint16_t, 4> texel(const std::vector<std::uint16_t>& halves,
                                            std::uint32_t n, std::uint32_t r, std::uint32_t g,
                                            std::uint32_t z) {
    const std::size_t at = ((std::size_t{z} * n + g) * n + r) * 4;
    return {halves[at], halves[at + 1], halves[at + 2], halves[at + 3]};
  }

  int uploads_ = 0;
  std::map<std::string, std::vector<std::uint16_t>> uploaded_;
};

TEST_F(LutAtlasGpuTest, AMissingCubeGetsAZeroSliceUntilItIsInserted) {
  // Entry 0 needs clamping in red and blue; entry 7 is (0.75, 0.5, 1).
  CubeLut a{{}, 2};
  for (int i = 0; i < 8; ++i) a.values.insert(a.values.end(), {0.1f * float(i), 0.5f, 0.25f});
  a.values[0] = -0.5f, a.values[2] = 2.0f;
  a.values[21] = 0.75f, a.values[23] = 1.0f;
  comp_->insert_lut("file:///a.cube", a);

  const std::vector<std::string> urls = {"file:///a.cube", "file:///b.cube"};
  const std::string key = "file:///a.cube\nfile:///b.cube";
  draw(urls);
  ASSERT_EQ(comp_->lut_atlases().count(key), 1u);
  const compositor::LutAtlas& atlas = comp_->lut_atlases().at(key);
  EXPECT_EQ(atlas.ready, (std::vector<bool>{true, false}));
  EXPECT_EQ(atlas.edge, 2u);
  EXPECT_EQ(atlas.texture->label(), "lut-atlas");
  EXPECT_EQ(atlas.texture->dimension(), gpu::TextureDimension::D3);
  EXPECT_EQ(atlas.texture->format(), gpu::TextureFormat::Rgba16Float);
  EXPECT_EQ(atlas.texture->size(), (gpu::Extent3d{2, 2, 4}));
  EXPECT_EQ(atlas.texture->usage(), gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst);

  const auto& halves = uploaded_.at(key);
  ASSERT_EQ(halves.size(), 2u * 2u * 4u * 4u);
  using H = std::array<std::uint16_t, 4>;
  EXPECT_EQ(texel(halves, 2, 0, 0, 0), (H{0x0000, 0x3800, 0x3c00, 0x3c00}));  // clamped
  EXPECT_EQ(texel(halves, 2, 1, 0, 0), (H{lut::float_to_half(0.1f), 0x3800, 0x3400, 0x3c00}));
  EXPECT_EQ(texel(halves, 2, 1, 1, 1), (H{0x3a00, 0x3800, 0x3c00, 0x3c00}));
  for (std::uint32_t z = 2; z < 4; ++z)
    for (std::uint32_t g = 0; g < 2; ++g)
      for (std::uint32_t r = 0; r < 2; ++r) EXPECT_EQ(texel(halves, 2, r, g, z), (H{0, 0, 0, 0}));

  // The flags the layer block gets, and the same atlas on the next frame.
  auto binding = comp_->lut_atlas_for(urls);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->ready, (std::vector<bool>{true, false}));
  EXPECT_EQ(binding->view, atlas.view);
  const auto texture = atlas.texture;
  draw(urls);
  EXPECT_EQ(uploads_, 1);
  EXPECT_EQ(comp_->lut_atlases().at(key).texture, texture);

  // A new cube drops every atlas; the next frame builds one with both slices at the larger edge.
  comp_->insert_lut("file:///b.cube", ramp_cube(3));
  EXPECT_TRUE(comp_->lut_atlases().empty());
  draw(urls);
  EXPECT_EQ(uploads_, 2);
  const compositor::LutAtlas& rebuilt = comp_->lut_atlases().at(key);
  EXPECT_EQ(rebuilt.ready, (std::vector<bool>{true, true}));
  EXPECT_EQ(rebuilt.edge, 3u);
  EXPECT_EQ(rebuilt.texture->size(), (gpu::Extent3d{3, 3, 6}));
  const auto& both = uploaded_.at(key);
  // Slice 0 is the 2-cube resampled: its far corner is entry 7, its middle the mean of all eight.
  EXPECT_EQ(texel(both, 3, 2, 2, 2), (H{0x3a00, 0x3800, 0x3c00, 0x3c00}));
  EXPECT_EQ(texel(both, 3, 1, 1, 1)[1], 0x3800);
  // Slice 1 is the 3-cube as it is: its last entry is (1, 0.5, 0.25).
  EXPECT_EQ(texel(both, 3, 2, 2, 5), (H{0x3c00, 0x3800, 0x3400, 0x3c00}));
  EXPECT_EQ(texel(both, 3, 0, 0, 3), (H{0, 0, 0, 0x3c00}));
}

TEST_F(LutAtlasGpuTest, TheEdgeIsTheLargestLoadedCubeUpTo65) {
  comp_->insert_lut("s17", ramp_cube(17));
  comp_->insert_lut("s33", ramp_cube(33));
  comp_->insert_lut("s129", ramp_cube(129));
  const struct {
    std::vector<std::string> urls;
    std::uint32_t edge;
  } cases[] = {
      {{"s17", "s33"}, 33},
      {{"s17"}, 17},
      {{"s129"}, 65},
      {{"missing", "s17"}, 17},
  };
  for (const auto& c : cases) {
    auto binding = comp_->lut_atlas_for(c.urls);
    ASSERT_TRUE(binding) << binding.error().to_string();
    EXPECT_TRUE(binding->view);
    std::string key;
    for (const auto& u : c.urls) key += (key.empty() ? "" : "\n") + u;
    ASSERT_EQ(comp_->lut_atlases().count(key), 1u) << key;
    EXPECT_EQ(comp_->lut_atlases().at(key).edge, c.edge) << key;
    EXPECT_EQ(uploaded_.at(key).size(), std::size_t{c.edge} * c.edge * c.edge * 4 * c.urls.size());
  }
  // Kept per (URL, edge): s17 at 33 and at 17, s33 at 33, s129 at 65; s17 was not resampled again.
  EXPECT_EQ(comp_->resampled_count(), 4u);
  // The resampled 129-cube ends at its own last entry (1, 0.5, 0.25).
  const auto& big = uploaded_.at("s129");
  EXPECT_EQ(texel(big, 65, 64, 64, 64),
            (std::array<std::uint16_t, 4>{0x3c00, 0x3800, 0x3400, 0x3c00}));
  // Replacing a cube forgets its resampled copies only.
  comp_->insert_lut("s17", ramp_cube(2));
  EXPECT_EQ(comp_->resampled_count(), 2u);
}

TEST_F(LutAtlasGpuTest, WithoutALoadedCubeTheLayerBindsTheDummy) {
  auto none = comp_->lut_atlas_for(std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->view);
  EXPECT_TRUE(none->ready.empty());
  auto empty = comp_->lut_atlas_for({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->view);
  draw({"a", "b"});
  EXPECT_TRUE(comp_->lut_atlases().empty());
  EXPECT_EQ(uploads_, 0);
}

TEST_F(LutAtlasGpuTest, ACubeWhoseValuesDoNotFitItsEdgeIsABug) {
  CubeLut short_cube = ramp_cube(2);
  short_cube.values.pop_back();
  EXPECT_THROW(comp_->insert_lut("a", short_cube), common::Panic);
  EXPECT_THROW(comp_->insert_lut("a", CubeLut{{0, 0, 0}, 1}), common::Panic);
}

}  // namespace
}  // namespace dwelmor_engine::testing

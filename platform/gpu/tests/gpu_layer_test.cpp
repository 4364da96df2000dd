// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The GPU layer on the machine's Vulkan device (lavapipe on CI), validation layer on: limits and
// error values, zero-initialised resources, draws and dispatches read back byte for byte, the
// mapping rules, objects dropped while the GPU still uses them, and concurrent submission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/gpu/testing.hpp"

namespace platform::gpu {
namespace {

// Views any contiguous array or container as read-only bytes for write_buffer and write_texture.
// The span borrows v, so the result must not outlive it.
std::span<const std::byte> bytes_of(const auto& v) { return std::as_bytes(std::span(v)); }

// Each test gets a fresh device and its queue on top of GpuTest's environment and
// validation-message checks.
class GpuLayer : public testing::GpuTest {
 protected:
  void SetUp() override {
    // Runs first so the environment check and the message baseline come before any device exists,
    // and creating the device is counted as part of the test.
    GpuTest::SetUp();
    device_ = make_device();
    // make_device records its own failure and returns nullptr; this fatal assertion stops SetUp,
    // so the test body does not run.
    ASSERT_TRUE(device_);
    queue_ = device_->queue();
  }

  // Releases the device before the validation check, so messages about tearing it down count.
  void TearDown() override {
    queue_.reset();
    device_.reset();
    GpuTest::TearDown();
  }

  // On failure this records a non-fatal failure with the layer's error text and returns nullptr
  // rather than ending the test.
  std::shared_ptr<Texture> texture(TextureDescriptor desc) {
    auto t = device_->create_texture(desc);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : nullptr;
  }
  // Same pattern as texture(): the descriptor is built from label, size and usage, and an error
  // yields nullptr after a recorded failure.
  std::shared_ptr<Buffer> buffer(std::string label, std::uint64_t size, BufferUsage usage) {
    auto b = device_->create_buffer({std::move(label), size, usage});
    EXPECT_TRUE(b) << b.error();
    return b ? *b : nullptr;
  }

  // An ASSERT here returns only from this helper, not from the calling test. The submission index
  // is dropped; callers wait through device_->wait() in read().
  void submit(CommandEncoder& encoder) {
    auto commands = encoder.finish();
    ASSERT_TRUE(commands) << commands.error();
    auto index = queue_->submit(std::move(*commands));
    ASSERT_TRUE(index) << index.error();
  }

  // Maps a MapRead buffer, waits, copies its bytes out and unmaps it.
  std::vector<std::uint8_t> read(Buffer& b) {
    // The promise carries the map callback's status to this thread. The callback captures done by
    // reference, so it has to be called before this frame returns.
    std::promise<common::Status> done;
    auto future = done.get_future();
    b.map_async(MapMode::Read, 0, b.size(), [&](common::Status s) { done.set_value(std::move(s)); });
    // Waiting on the device is what lets the map callback run here, so future.get() does not block
    // once the copy work is done.
    device_->wait();
    auto status = future.get();
    EXPECT_TRUE(status) << status.error();
    auto range = b.mapped_range(0, b.size());
    EXPECT_TRUE(range) << range.error();
    // Zero-filled when mapping fails, so a failed read returns zeros. When it succeeds, the range
    // spans 0..size and fills the vector exactly.
    std::vector<std::uint8_t> out(b.size());
    if (range) std::memcpy(out.data(), range->data(), range->size());
    // Unmapping is needed before the buffer is used again: submissions touching a buffer with a
    // mapping pending are refused, as a later test shows.
    b.unmap();
    return out;
  }

  // The texels of a 2D texture (CopySrc), rows packed tightly.
  std::vector<std::uint8_t> read(const std::shared_ptr<Texture>& t) {
    // Bytes per row must be a multiple of 256 in texture-to-buffer copies. For a 16-wide R8Uint
    // texture, row is 16 and padded is (16+255)/256*256 = 256.
    const std::uint32_t row = t->width() * bytes_per_texel(t->format());
    const std::uint32_t padded = (row + 255) / 256 * 256;
    // The size is computed in 64 bits so that padded times height cannot wrap in 32-bit
    // arithmetic.
    auto b = buffer("test-readback", std::uint64_t{padded} * t->height(), BufferUsage::MapRead | BufferUsage::CopyDst);
    auto encoder = device_->create_command_encoder("test-read");
    // Copies the whole texture from its origin into the buffer at offset 0, using the padded row
    // pitch and height rows per image.
    encoder.copy_texture_to_buffer({t}, {b, {0, padded, t->height()}}, t->size());
    submit(encoder);
    const auto raw = read(*b);
    std::vector<std::uint8_t> out;
    // Drops the padding: row y starts at padded*y in the raw bytes, and only its first row bytes
    // are texels.
    for (std::uint32_t y = 0; y < t->height(); ++y) {
      out.insert(out.end(), raw.begin() + std::ptrdiff_t{padded} * y, raw.begin() + std::ptrdiff_t{padded} * y + row);
    }
    return out;
  }

  // Created anew in each SetUp and released in TearDown before the validation check.
  std::shared_ptr<Device> device_;
  std::shared_ptr<Queue> queue_;
};

// Full-screen strip; colour = (x, y, 7, 255) as bytes, from the pixel position.
constexpr const char* kPatternShader = R"(
#version 450
#ifdef PLOVIK_VERTEX
void vs_main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
// Only the top half of clip space (y from 0 up to 1).
void vs_top() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(corner.x * 2.0 - 1.0, corner.y, 0.0, 1.0);
}
#endif
#ifdef PLOVIK_FRAGMENT
layout(location = 0) out vec4 color;
void fs_main() {
  uvec2 p = uvec2(gl_FragCoord.xy);
  color = vec4(float(p.x), float(p.y), 7.0, 255.0) / 255.0;
}
#endif
)";

TEST_F(GpuLayer, RefusesSizesBeyondTheWebGpuLimits) {
  // 2D textures may be up to 8192 a side with depth 1; 3D textures may be up to 2048 deep. Zero
  // sides are refused.
  const struct {
    const char* name;
    Extent3d size;
    TextureDimension dimension;
    bool ok;
  } cases[] = {
      {"zero width", {0, 16, 1}, TextureDimension::D2, false},
      {"zero height", {16, 0, 1}, TextureDimension::D2, false},
      {"8193 wide", {8193, 16, 1}, TextureDimension::D2, false},
      {"8193 high", {16, 8193, 1}, TextureDimension::D2, false},
      {"8192 wide", {8192, 1, 1}, TextureDimension::D2, true},
      {"2D with layers", {16, 16, 2}, TextureDimension::D2, false},
      {"3D 2049 deep", {4, 4, 2049}, TextureDimension::D3, false},
      {"3D 33 cube", {33, 33, 33}, TextureDimension::D3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = device_->create_texture({"limits", c.size, c.dimension, TextureFormat::Rgba16Float,
                                      TextureUsage::TextureBinding | TextureUsage::CopyDst});
    // The error text is streamed only when creation failed, so a case that was wrongly accepted
    // prints an empty message.
    EXPECT_EQ(t.has_value(), c.ok) << (t ? "" : t.error());
  }

  // Buffer sizes run from 1 to 268,435,456 bytes (256 MiB). A usage must be given, and MapRead is
  // refused together with Uniform.
  const struct {
    const char* name;
    std::uint64_t size;
    BufferUsage usage;
    bool ok;
  } buffers[] = {
      {"size 0", 0, BufferUsage::CopyDst, false},
      {"one past 256 MiB", 268'435'457, BufferUsage::CopyDst, false},
      {"exactly 256 MiB", 268'435'456, BufferUsage::CopyDst, true},
      {"no usage", 16, BufferUsage::None, false},
      {"MapRead with Uniform", 16, BufferUsage::MapRead | BufferUsage::Uniform, false},
  };
  for (const auto& c : buffers) {
    SCOPED_TRACE(c.name);
    auto b = device_->create_buffer({"limits", c.size, c.usage});
    EXPECT_EQ(b.has_value(), c.ok) << (b ? "" : b.error());
  }
}

TEST_F(GpuLayer, ErrorTextsNameTheObjectAndTheLimit) {
  auto t = device_->create_texture({"export-target", {8193, 10}, TextureDimension::D2, TextureFormat::Rgba8UnormSrgb,
                                    TextureUsage::RenderAttachment});
  ASSERT_FALSE(t);
  // The exact text quotes the label and prints the size as WxHxD. Depth 1 comes from the
  // two-element extent.
  EXPECT_EQ(t.error(), "texture \"export-target\": size 8193x10x1 exceeds the limit of 8192 a side");
  auto b = device_->create_buffer({"nv12-storage", 0, BufferUsage::Storage});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "buffer \"nv12-storage\": size 0");
}

TEST_F(GpuLayer, UniformBindingsAreLimitedTo64KiB) {
  auto layout = device_->create_bind_group_layout(
      {"uni-layout", {{0, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform}}}});
  ASSERT_TRUE(layout) << layout.error();
  // 65,792 bytes: bound whole it is past the 65,536-byte uniform limit, while a 65,536-byte window
  // at offset 256 fits exactly.
  auto big = buffer("uni", 65'536 + 256, BufferUsage::Uniform);
  auto too_big = device_->create_bind_group({"uni-bind", *layout, {{0, BufferBinding{big}}}});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("exceed the binding limit of 65536"), std::string::npos) << too_big.error();
  auto fits = device_->create_bind_group({"uni-bind", *layout, {{0, BufferBinding{big, 256, 65'536}}}});
  EXPECT_TRUE(fits) << fits.error();
  // Offset 16 is refused although the 64-byte size fits, because uniform binding offsets go in
  // steps of 256.
  auto misaligned = device_->create_bind_group({"uni-bind", *layout, {{0, BufferBinding{big, 16, 64}}}});
  EXPECT_FALSE(misaligned);
}

TEST_F(GpuLayer, NewTexturesAndBuffersReadAsZero) {
  for (TextureFormat format : {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba16Float, TextureFormat::R8Uint}) {
    SCOPED_TRACE(std::string(name(format)));
    // A width of 37 gives rows that are not a multiple of 256 bytes, so read() has to pad and then
    // strip the rows.
    auto t = texture({"fresh", {37, 5}, TextureDimension::D2, format, TextureUsage::CopySrc | TextureUsage::TextureBinding});
    const auto texels = read(t);
    // Counting the zeros and comparing with the size checks that every byte is zero. std::count
    // returns a signed count, hence the cast.
    EXPECT_EQ(std::count(texels.begin(), texels.end(), 0), static_cast<std::ptrdiff_t>(texels.size()));
  }
  // This storage buffer is never written. Copying it into a readable buffer shows that fresh
  // device-local memory is zero too.
  auto device_buffer = buffer("fresh", 4096, BufferUsage::Storage | BufferUsage::CopySrc);
  auto out = buffer("fresh-read", 4096, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto encoder = device_->create_command_encoder("copy");
  encoder.copy_buffer_to_buffer(*device_buffer, 0, *out, 0, 4096);
  submit(encoder);
  const auto bytes = read(*out);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 4096);
}

// The pattern shader writes x/255 and y/255, so each byte equals its pixel coordinate. This holds
// only while both sides stay below 256.
TEST_F(GpuLayer, DrawsWithWebGpuOrientationAndReadsBackExactly) {
  const std::uint32_t w = 70, h = 9;  // rows of 280 bytes, padded to 512 in the copy
  auto target = texture({"target", {w, h}, TextureDimension::D2, TextureFormat::Rgba8Unorm,
                         TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  auto module = device_->create_shader_module({"pattern", kPatternShader});
  ASSERT_TRUE(module);
  auto layout = device_->create_pipeline_layout({"empty-layout", {}});
  ASSERT_TRUE(layout);
  auto full = device_->create_render_pipeline(
      {"full", *layout, *module, "vs_main", "fs_main", PrimitiveTopology::TriangleStrip, TextureFormat::Rgba8Unorm});
  ASSERT_TRUE(full) << full.error();
  auto top = device_->create_render_pipeline(
      {"top", *layout, *module, "vs_top", "fs_main", PrimitiveTopology::TriangleStrip, TextureFormat::Rgba8Unorm});
  ASSERT_TRUE(top) << top.error();
  auto view = target->create_view();
  ASSERT_TRUE(view);

  auto encoder = device_->create_command_encoder("draw");
  {
    // The pass lives in a block so that its destructor ends it before submit. Four strip vertices
    // from the index bits give corners (0,0), (1,0), (0,1) and (1,1), mapped to -1..1, which
    // covers clip space.
    auto pass = encoder.begin_render_pass({"pattern-pass", {*view, LoadOp::Clear, {0, 0, 0, 1}}});
    pass.set_pipeline(**full);
    pass.draw(4);
  }
  submit(encoder);
  auto texels = read(target);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &texels[(std::size_t{y} * w + x) * 4];
      // gl_FragCoord lies at pixel centres (x+0.5). The uvec2 conversion truncates to x, and
      // Rgba8Unorm stores x/255 back as the byte x.
      ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{int(x), int(y), 7, 255}))
          << x << "," << y;
    }
  }

  // Clip-space y = 0..1 is the upper half of the picture, as in WebGPU.
  auto again = device_->create_command_encoder("draw-top");
  {
    // Cleared to all zeros this time, so undrawn pixels read 0 in the blue channel, which the
    // pattern sets to 7.
    auto pass = again.begin_render_pass({"top-pass", {*view, LoadOp::Clear, {0, 0, 0, 0}}});
    pass.set_pipeline(**top);
    pass.draw(4);
  }
  submit(again);
  texels = read(target);
  // Index 2 is blue. Row 1 lies in the drawn upper part of the 9 rows, while row 8 lies in the
  // cleared lower part.
  EXPECT_EQ(texels[(std::size_t{1} * w + 3) * 4 + 2], 7);      // row 1: drawn
  EXPECT_EQ(texels[(std::size_t{h - 1} * w + 3) * 4 + 2], 0);  // last row: cleared
}

// A scissored draw over a loaded picture changes only the rectangle; a texture-to-texture copy
// moves just its region; misplaced rectangles and copies come back from finish().
TEST_F(GpuLayer, ScissorsAndTextureCopiesTouchOnlyTheirRectangles) {
  const std::uint32_t w = 40, h = 12;
  const auto usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst;
  auto target = texture({"target", {w, h}, TextureDimension::D2, TextureFormat::Rgba8Unorm, usage});
  auto other = texture({"other", {w, h}, TextureDimension::D2, TextureFormat::Rgba8Unorm, usage});
  auto module = device_->create_shader_module({"pattern", kPatternShader});
  ASSERT_TRUE(module);
  auto layout = device_->create_pipeline_layout({"empty-layout", {}});
  auto full = device_->create_render_pipeline(
      {"full", *layout, *module, "vs_main", "fs_main", PrimitiveTopology::TriangleStrip, TextureFormat::Rgba8Unorm});
  ASSERT_TRUE(full) << full.error();
  auto view = target->create_view();
  auto other_view = other->create_view();
  ASSERT_TRUE(view && other_view);

  auto encoder = device_->create_command_encoder("scissor");
  // Passes can also be ended explicitly. Here other is filled blue and target red before the
  // scissored draw.
  encoder.begin_render_pass({"fill", {*other_view, LoadOp::Clear, {0, 0, 1, 1}}}).end();
  encoder.begin_render_pass({"fill", {*view, LoadOp::Clear, {1, 0, 0, 1}}}).end();
  {
    // Load keeps the red fill. The scissor (5, 2, 10, 3) limits the draw to x 5..14 and y 2..4,
    // matching inside below.
    auto pass = encoder.begin_render_pass({"scissored", {*view, LoadOp::Load}});
    pass.set_pipeline(**full);
    pass.set_scissor_rect(5, 2, 10, 3);
    pass.draw(4);
  }
  // Source origin (4,1), destination origin (20,6), extent 12x5: destination x 20..31 and y 6..10
  // take source pixel (x-16, y-5).
  encoder.copy_texture_to_texture({target, {4, 1, 0}}, {other, {20, 6, 0}}, {12, 5, 1});
  submit(encoder);
  const auto drawn = read(target);
  const auto copied = read(other);
  auto at = [&](const std::vector<std::uint8_t>& t, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &t[(std::size_t{y} * w + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool inside = x >= 5 && x < 15 && y >= 2 && y < 5;
      const auto want = inside ? std::array<int, 4>{int(x), int(y), 7, 255} : std::array<int, 4>{255, 0, 0, 255};
      ASSERT_EQ(at(drawn, x, y), want) << x << "," << y;
      const bool moved = x >= 20 && x < 32 && y >= 6 && y < 11;
      const std::array<int, 4> blue{0, 0, 255, 255};
      // The copy region overlaps the scissored rectangle. Comparing against drawn therefore also
      // checks that the copy, encoded after the pass, sees the draw.
      ASSERT_EQ(at(copied, x, y), moved ? at(drawn, x - 16, y - 5) : blue) << x << "," << y;
    }
  }

  auto bad_scissor = device_->create_command_encoder("bad-scissor");
  // 30 + 11 = 41 goes past the 40-wide attachment. The error is kept and only reported by
  // finish().
  bad_scissor.begin_render_pass({"p", {*view}}).set_scissor_rect(30, 0, 11, 1);
  auto a = bad_scissor.finish();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("outside attachment"), std::string::npos) << a.error();
  auto same = device_->create_command_encoder("same");
  // Source and destination are the same texture with overlapping 2x2 regions, which is refused.
  same.copy_texture_to_texture({target}, {target, {1, 0, 0}}, {2, 2, 1});
  EXPECT_FALSE(same.finish());
  auto outside = device_->create_command_encoder("outside");
  // The destination x 30 plus width 11 reaches 41, one texel past other's 40.
  outside.copy_texture_to_texture({target}, {other, {30, 0, 0}}, {11, 2, 1});
  EXPECT_FALSE(outside.finish());
}

TEST_F(GpuLayer, ReadsAnSrgbTextureThroughItsPlainView) {
  // Bytes written into an sRGB texture come back unchanged through the Rgba8Unorm view.
  const std::uint32_t w = 16, h = 4;
  auto src = texture({"src", {w, h}, TextureDimension::D2, TextureFormat::Rgba8UnormSrgb,
                      TextureUsage::TextureBinding | TextureUsage::CopyDst, {TextureFormat::Rgba8Unorm}});
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  // i*37+11, truncated to a byte, makes neighbouring bytes differ, so a swap, shift or sRGB
  // conversion would show up.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Rows given with a pitch of 80 bytes, not 64: the layer repacks them.
  std::vector<std::uint8_t> pitched(80 * h, 0xEE);
  // Each 64-byte row (16 texels of 4 bytes) sits at the start of an 80-byte row. The 16 filler
  // bytes of 0xEE must not reach the texture.
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(&pitched[80 * y], &pixels[64 * y], 64);
  // Queue writes accept a row pitch of 80, which is not a multiple of 256, unlike
  // texture-to-buffer copies.
  ASSERT_TRUE(queue_->write_texture({src}, bytes_of(pitched), {0, 80, h}, {w, h}));
  auto plain = src->create_view({"src-bytes", TextureFormat::Rgba8Unorm});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(src->create_view({"bad", TextureFormat::Rgba16Float}));

  auto dst = texture({"dst", {w, h}, TextureDimension::D2, TextureFormat::Rgba8Unorm,
                      TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  auto dst_view = dst->create_view();
  auto bgl = device_->create_bind_group_layout(
      {"copy-layout", {{0, ShaderStage::Fragment, TextureBindingLayout{TextureSampleType::Float}}}});
  ASSERT_TRUE(bgl);
  // Binds the plain Rgba8Unorm view. texelFetch then returns byte/255 without sRGB decoding, and
  // the Unorm target stores the same bytes back.
  auto group = device_->create_bind_group({"copy-bind", *bgl, {{0, *plain}}});
  ASSERT_TRUE(group) << group.error();
  auto layout = device_->create_pipeline_layout({"copy-pl", {*bgl}});
  auto module = device_->create_shader_module({"copy", R"(
#version 450
#extension GL_EXT_samplerless_texture_functions : require
#ifdef PLOVIK_VERTEX
void vs_main() {
  gl_Position = vec4(float((gl_VertexIndex << 1) & 2) * 2.0 - 1.0, float(gl_VertexIndex & 2) * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef PLOVIK_FRAGMENT
layout(set = 0, binding = 0) uniform texture2D src;
layout(location = 0) out vec4 color;
void fs_main() { color = texelFetch(src, ivec2(gl_FragCoord.xy), 0); }
#endif
)"});
  auto pipeline = device_->create_render_pipeline(
      {"copy", *layout, *module, "vs_main", "fs_main", PrimitiveTopology::TriangleList, TextureFormat::Rgba8Unorm});
  ASSERT_TRUE(pipeline) << pipeline.error();
  auto encoder = device_->create_command_encoder("copy");
  {
    auto pass = encoder.begin_render_pass({"copy-pass", {*dst_view}});
    pass.set_pipeline(**pipeline);
    pass.set_bind_group(0, **group);
    // Three vertices give one oversized triangle with corners (-1,-1), (3,-1) and (-1,3), which
    // covers every pixel of the target.
    pass.draw(3);
  }
  submit(encoder);
  // pixels has no row padding, so equality shows both the repacking of the 80-byte rows and the
  // unchanged bytes.
  EXPECT_EQ(read(dst), pixels);
}

// Both entry points share the bindings: storage words and a std140 uvec4 p = (count, multiplier,
// addend, unused). The i < p.x guard skips invocations past the count.
constexpr const char* kFillShader = R"(
#version 450
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Out { uint words[]; };
layout(std140, set = 0, binding = 1) uniform Params { uvec4 p; };
void fill_main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < p.x) words[i] = i * p.y + p.z;
}
void double_main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < p.x) words[i] = words[i] * 2u;
}
)";

TEST_F(GpuLayer, ComputePassesSeeEachOthersWrites) {
  const std::uint32_t n = 1000;
  auto storage = buffer("words", n * 4, BufferUsage::Storage | BufferUsage::CopySrc);
  auto params = buffer("params", 16, BufferUsage::Uniform | BufferUsage::CopyDst);
  // Sixteen bytes, matching the uvec4: count 1000, multiplier 3, addend 5.
  const std::uint32_t p[4] = {n, 3, 5, 0};
  ASSERT_TRUE(queue_->write_buffer(*params, 0, bytes_of(p)));
  auto bgl = device_->create_bind_group_layout(
      {"fill-layout",
       {{0, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::Storage}},
        {1, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::Uniform}}}});
  auto group = device_->create_bind_group({"fill-bind", *bgl, {{0, BufferBinding{storage}}, {1, BufferBinding{params}}}});
  ASSERT_TRUE(group) << group.error();
  auto layout = device_->create_pipeline_layout({"fill-pl", {*bgl}});
  auto module = device_->create_shader_module({"fill", kFillShader});
  auto fill = device_->create_compute_pipeline({"fill", *layout, *module, "fill_main"});
  auto twice = device_->create_compute_pipeline({"double", *layout, *module, "double_main"});
  ASSERT_TRUE(fill) << fill.error();
  ASSERT_TRUE(twice) << twice.error();
  auto out = buffer("words-read", n * 4, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto encoder = device_->create_command_encoder("fill");
  {
    auto pass = encoder.begin_compute_pass("fill");
    // Set once before both pipelines. It stays bound across set_pipeline because both pipelines
    // share one layout.
    pass.set_bind_group(0, **group);
    pass.set_pipeline(**fill);
    // (1000+63)/64 = 16 workgroups, or 1024 invocations. The last 24 fail the guard and write
    // nothing.
    pass.dispatch_workgroups((n + 63) / 64);
    pass.set_pipeline(**twice);
    // The expected (i*3+5)*2 is reached only if this dispatch reads every word the first one wrote
    // within the same pass.
    pass.dispatch_workgroups((n + 63) / 64);
  }
  encoder.copy_buffer_to_buffer(*storage, 0, *out, 0, n * 4);
  submit(encoder);
  const auto bytes = read(*out);
  std::vector<std::uint32_t> words(n);
  // bytes holds n*4 = 4000 bytes, exactly the size of words.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(words[i], (i * 3 + 5) * 2) << i;
}

TEST_F(GpuLayer, RefusesBadShadersAndOversizeWorkgroups) {
  auto layout = device_->create_pipeline_layout({"empty", {}});
  // The compile error must reach the pipeline error and name the unknown function.
  auto broken = device_->create_shader_module({"broken", "#version 450\nvoid cs() { undefined_call(); }\n"});
  auto p = device_->create_compute_pipeline({"broken", *layout, *broken, "cs"});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("undefined_call"), std::string::npos) << p.error();

  auto wide = device_->create_shader_module({"wide", "#version 450\nlayout(local_size_x = 512) in;\nvoid cs() {}\n"});
  auto q = device_->create_compute_pipeline({"wide", *layout, *wide, "cs"});
  ASSERT_FALSE(q);
  // 256 invocations per workgroup is the cap. A local size of 512 is refused when the pipeline is
  // created.
  EXPECT_NE(q.error().find("512 invocations per workgroup exceed 256"), std::string::npos) << q.error();
}

// Mistakes made while encoding are not reported at the call. Each one makes finish() fail instead.
TEST_F(GpuLayer, EncoderMisuseComesBackFromFinish) {
  auto target = texture({"t", {8, 8}, TextureDimension::D2, TextureFormat::Rgba8Unorm,
                         TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  auto view = target->create_view();
  auto out = buffer("out", 4096, BufferUsage::MapRead | BufferUsage::CopyDst);

  auto no_pipeline = device_->create_command_encoder("no-pipeline");
  {
    auto pass = no_pipeline.begin_render_pass({"p", {*view}});
    // The pass ends at the closing brace after a draw with no pipeline set.
    pass.draw(4);
  }
  auto a = no_pipeline.finish();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("draw without a pipeline"), std::string::npos) << a.error();

  auto unaligned = device_->create_command_encoder("unaligned");
  // 32 bytes per row is tight for 8 RGBA8 texels but is not a multiple of 256.
  unaligned.copy_texture_to_buffer({target}, {out, {0, 32, 8}}, {8, 8});
  auto b = unaligned.finish();
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("not a multiple of 256"), std::string::npos) << b.error();

  auto outside = device_->create_command_encoder("outside");
  // Origin x 4 plus width 8 reaches 12, past the 8-wide texture.
  outside.copy_texture_to_buffer({target, {4, 0, 0}}, {out, {0, 256, 8}}, {8, 8});
  EXPECT_FALSE(outside.finish());

  auto open_pass = device_->create_command_encoder("open");
  // The pass is still alive, so finish() is called while it is open and fails.
  auto pass = open_pass.begin_compute_pass("left-open");
  EXPECT_FALSE(open_pass.finish());
}

TEST_F(GpuLayer, MappingCompletesOnlyAfterTheWorkThatFillsTheBuffer) {
  auto target = texture({"t", {64, 64}, TextureDimension::D2, TextureFormat::Rgba8Unorm,
                         TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  auto view = target->create_view();
  // 64 rows of 256 bytes: 64 RGBA8 texels fill a row exactly, so no padding is needed.
  auto out = buffer("out", 256 * 64, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto encoder = device_->create_command_encoder("clear-and-copy");
  { auto pass = encoder.begin_render_pass({"clear", {*view, LoadOp::Clear, {1, 0, 0, 1}}}); }
  encoder.copy_texture_to_buffer({target}, {out, {0, 256, 64}}, {64, 64});
  auto commands = encoder.finish();
  ASSERT_TRUE(commands);
  auto index = queue_->submit(std::move(*commands));
  ASSERT_TRUE(index);

  std::promise<common::Status> done;
  auto future = done.get_future();
  // Requested right after submission, before any wait, so completion has to follow the copy into
  // out.
  out->map_async(MapMode::Read, 0, out->size(), [&](common::Status s) { done.set_value(std::move(s)); });
  EXPECT_FALSE(out->mapped_range(0, 4));  // not mapped before completion is delivered

  // Using a buffer with a mapping pending is refused.
  auto reuse = device_->create_command_encoder("reuse");
  reuse.copy_texture_to_buffer({target}, {out, {0, 256, 64}}, {64, 64});
  auto reuse_commands = reuse.finish();
  ASSERT_TRUE(reuse_commands);
  // Encoding and finish succeed; the refusal comes at submit, when the pending mapping is checked.
  auto refused = queue_->submit(std::move(*reuse_commands));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("mapping pending"), std::string::npos) << refused.error();

  // Waiting on this submission's index is enough to deliver the map callback.
  device_->wait(*index);
  // A zero timeout checks readiness without blocking.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(future.get());
  auto range = out->mapped_range(0, 4);
  ASSERT_TRUE(range);
  // Bytes 0 and 1 are red and green of texel (0,0), cleared to (1, 0, 0, 1).
  EXPECT_EQ(std::to_integer<int>((*range)[0]), 255);
  EXPECT_EQ(std::to_integer<int>((*range)[1]), 0);
  out->unmap();
  EXPECT_FALSE(out->mapped_range(0, 4));
}

TEST_F(GpuLayer, UnmapBeforeCompletionFailsThePendingMapping) {
  auto out = buffer("out", 256, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::promise<common::Status> done;
  auto future = done.get_future();
  out->map_async(MapMode::Read, 0, 256, [&](common::Status s) { done.set_value(std::move(s)); });
  out->unmap();
  // No submission uses this buffer. Polling delivers the failed callback that the unmap caused.
  device_->poll();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

TEST_F(GpuLayer, ObjectsDroppedWhileInFlightStayValidUntilTheGpuIsDone) {
  auto out = buffer("out", 256 * 32, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::weak_ptr<Texture> watched;
  {
    auto target = texture({"short-lived", {32, 32}, TextureDimension::D2, TextureFormat::Rgba8Unorm,
                           TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    // The weak_ptr watches the texture without keeping it alive.
    watched = target;
    auto module = device_->create_shader_module({"pattern", kPatternShader});
    auto layout = device_->create_pipeline_layout({"empty", {}});
    auto pipeline = device_->create_render_pipeline(
        {"full", *layout, *module, "vs_main", "fs_main", PrimitiveTopology::TriangleStrip, TextureFormat::Rgba8Unorm});
    ASSERT_TRUE(pipeline);
    auto encoder = device_->create_command_encoder("draw");
    {
      auto pass = encoder.begin_render_pass({"pass", {*target->create_view()}});
      pass.set_pipeline(**pipeline);
      pass.draw(4);
    }
    encoder.copy_texture_to_buffer({target}, {out, {0, 256, 32}}, {32, 32});
    submit(encoder);
  }  // texture, view, pipeline, layout and module handles dropped here
  // Only the submission still refers to the texture once the block's handles are gone.
  EXPECT_FALSE(watched.expired());  // the submission still holds the texture
  const auto bytes = read(*out);
  // After read() has waited for the device, the layer has released its reference.
  EXPECT_TRUE(watched.expired());
  // Texel (30,31): row 31 starts at 256*31 because 128-byte rows are padded to 256, and the
  // pattern writes x then y.
  EXPECT_EQ(bytes[(256 * 31) + 4 * 30 + 0], 30);
  EXPECT_EQ(bytes[(256 * 31) + 4 * 30 + 1], 31);
}

TEST_F(GpuLayer, ThreadsShareTheQueue) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 8;
  std::vector<std::shared_ptr<Texture>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFrames; ++f) {
        // Each thread makes its own textures but shares the one queue with the other threads.
        auto tex = device_->create_texture({"plane-y", {16, 16}, TextureDimension::D2, TextureFormat::R8Uint,
                                            TextureUsage::CopyDst | TextureUsage::CopySrc});
        ASSERT_TRUE(tex);
        // t*16+f is distinct for every thread and frame (0..55 here), so mixed-up writes would
        // show.
        std::vector<std::uint8_t> plane(256, static_cast<std::uint8_t>(t * 16 + f));
        ASSERT_TRUE(queue_->write_texture({*tex}, bytes_of(plane), {0, 16, 16}, {16, 16}));
        // An empty submission from each thread, interleaved with the other threads' writes.
        ASSERT_TRUE(queue_->submit(std::vector<CommandBuffer>{}));
        // Only thread t writes results[t], and the join below orders this against the reads. The
        // last frame's texture remains.
        results[t] = *tex;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto texels = read(results[t]);
    // Every one of the 256 texels must hold that thread's last value, t*16+7.
    EXPECT_EQ(std::count(texels.begin(), texels.end(), t * 16 + kFrames - 1), 256) << t;
  }
}

}  // namespace
}  // namespace platform::gpu

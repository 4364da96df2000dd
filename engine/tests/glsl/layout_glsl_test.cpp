// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Compiles the generated GLSL declarations with glslang and checks, through its reflection, that
// the compiler lays every member of the three uniform blocks out at the byte offsets of the C++
// structs (std140 rules applied by an independent implementation); and compiles the layer shader
// of every stage alone and of all stages together, for every source kind.
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "dwelmor_engine/compositor/layer_layout.hpp"

namespace {

using namespace dwelmor_engine::compositor;

TEST(LayerLayoutGlsl, CompilerOffsetsMatchTheStructs) {
  glslang::InitializeProcess();
  // Every member is read so that the reflection sees all of them.
  std::string body = "void main() {\n  vec4 s = vec4(0.0);\n";
  for (const auto& f : kLayerUniFields) {
    const std::string ref = "uni." + std::string(f.name) + (f.count ? "[1]" : "");
    if (f.glsl_type == "vec4") body += "  s += " + ref + ";\n";
    if (f.glsl_type == "vec2") body += "  s.xy += " + ref + ";\n";
    if (f.glsl_type == "float") body += "  s.x += " + ref + ";\n";
  }
  body += "  s += nodes_a.v[3] + nodes_b.v[515];\n  o = s;\n}\n";
  const std::string text =
      "#version 450\n" + glsl_layer_declarations() + "layout(location = 0) out vec4 o;\n" + body;
  const char* strings[] = {text.c_str()};

  glslang::TShader shader(EShLangFragment);
  shader.setStrings(strings, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  ASSERT_TRUE(shader.parse(GetDefaultResources(), 450, false, messages)) << shader.getInfoLog();
  glslang::TProgram program;
  program.addShader(&shader);
  ASSERT_TRUE(program.link(messages)) << program.getInfoLog();
  ASSERT_TRUE(program.buildReflection(EShReflectionAllBlockVariables));

  std::map<std::string, int> block_size;
  for (int i = 0; i < program.getNumUniformBlocks(); ++i) {
    const auto& b = program.getUniformBlock(i);
    block_size[b.name] = b.size;
  }
  EXPECT_EQ(block_size["LayerUni"], static_cast<int>(kLayerUniBytes));
  EXPECT_EQ(block_size["NodeHalfA"], static_cast<int>(kNodeHalfBytes));
  EXPECT_EQ(block_size["NodeHalfB"], static_cast<int>(kNodeHalfBytes));

  std::map<std::string, int> offset;
  for (int i = 0; i < program.getNumUniformVariables(); ++i) {
    const auto& u = program.getUniform(i);
    offset[u.name] = u.offset;
  }
  for (const auto& f : kLayerUniFields) {
    const std::string name = "LayerUni." + std::string(f.name);
    ASSERT_TRUE(offset.contains(name)) << name;
    EXPECT_EQ(offset[name], static_cast<int>(f.offset)) << name;
  }
  glslang::FinalizeProcess();
}

// The fragment stage of `text` as the GPU layer compiles it; empty when it compiles, else the log.
std::string compile_fragment(const std::string& text) {
  const char* strings[] = {text.c_str()};
  glslang::TShader shader(EShLangFragment);
  shader.setStrings(strings, 1);
  shader.setPreamble("#define PLOVIK_FRAGMENT 1\n#define fs_main main\n");
  shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) return shader.getInfoLog();
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return program.getInfoLog();
  return {};
}

TEST(LayerShaderGlsl, EveryStageCompilesAloneAndAllStagesTogetherForEveryKind) {
  glslang::InitializeProcess();
  for (std::uint32_t i = 0; i < kStageCount; ++i) {
    const PipelineKey key{SourceKind::Single, 1u << i};
    EXPECT_EQ(compile_fragment(layer_shader_source(key)), "") << debug_text(key);
  }
  for (std::size_t k = 0; k < kSourceKindCount; ++k) {
    for (std::uint32_t stages : {0u, kAllStages}) {
      const PipelineKey key{static_cast<SourceKind>(k), stages};
      const std::string text = layer_shader_source(key);
      EXPECT_EQ(text.find("//__COLOUR__"), std::string::npos);
      EXPECT_EQ(compile_fragment(text), "") << debug_text(key);
    }
  }
  glslang::FinalizeProcess();
}

}  // namespace

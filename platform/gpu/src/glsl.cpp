// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "glsl.hpp"

#include <fmt/format.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/log.hpp"
#include "disk_cache.hpp"

namespace platform::gpu::detail {
namespace {

// glslang's process set-up is global and not safe to race. It is done once and never undone:
// compiles happen for the whole life of the worker.
void init_glslang() {
  // The flag is a function-local static, so whichever thread calls first runs InitializeProcess,
  // and any other caller waits inside call_once until that call has finished.
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

// The entry name is pasted into "#define {} main", so only plain ASCII identifiers pass: "fs_main"
// and "main2" are accepted, while "", "2main" and "vs-main" are refused before glslang ever sees
// them.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The process's own compile cache. It is keyed by the whole "stage:entry\nsource" text and holds
// immutable SPIR-V behind shared pointers, so every caller shares one buffer; mu guards entries.
struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> entries;
};

// Never destroyed: a detached warm-up thread may still be compiling when the process ends.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

common::Result<std::vector<std::uint32_t>> compile_uncached(std::string_view source, GlslStage stage,
                                                            std::string_view entry) {
  init_glslang();
  EShLanguage language = EShLangVertex;
  const char* stage_define = "PLOVIK_VERTEX";
  switch (stage) {
    case GlslStage::Vertex: break;
    case GlslStage::Fragment:
      language = EShLangFragment;
      stage_define = "PLOVIK_FRAGMENT";
      break;
    case GlslStage::Compute:
      language = EShLangCompute;
      stage_define = "PLOVIK_COMPUTE";
      break;
  }
  // For Fragment with entry "fs_main" the preamble is "#define PLOVIK_FRAGMENT 1\n#define fs_main
  // main\n". The source's fs_main is thereby compiled as main, and the stage macro lets one text
  // hold every stage.
  const std::string preamble = fmt::format("#define {} 1\n#define {} main\n", stage_define, entry);
  // A string_view need not end in a null character, and setStrings takes C strings, so the source
  // is copied first.
  const std::string text(source);
  const char* strings[] = {text.c_str()};

  glslang::TShader shader(language);
  shader.setStrings(strings, 1);
  shader.setPreamble(preamble.c_str());
  shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  // 450 is the version assumed when the text has no #version line; false means not
  // forward-compatible.
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
    return common::fail(fmt::format("GLSL compile failed ({}): {}", entry, shader.getInfoLog()));
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    return common::fail(fmt::format("GLSL link failed ({}): {}", entry, program.getInfoLog()));
  }
  std::vector<std::uint32_t> spirv;
  spv::SpvBuildLogger logger;
  glslang::SpvOptions options;
  options.validate = true;
  glslang::GlslangToSpv(*program.getIntermediate(language), spirv, &logger, &options);
  const std::string log = logger.getAllMessages();
  // Empty output, or the word "error" anywhere in the builder's log, counts as a failure even when
  // some words were produced.
  if (spirv.empty() || log.find("error") != std::string::npos) {
    return common::fail(fmt::format("SPIR-V generation failed ({}): {}", entry, log));
  }
  return spirv;
}

}  // namespace

// The mutex is held only for the lookups, never across a compile. Two threads that miss on the
// same key therefore both compile; emplace keeps the first entry, and each thread returns its own
// equal result.
common::Result<std::shared_ptr<const std::vector<std::uint32_t>>> compile_glsl(
    std::string_view source, GlslStage stage, std::string_view entry) {
  if (!is_identifier(entry)) {
    return common::fail(fmt::format("entry point \"{}\" is not a GLSL identifier", entry));
  }
  std::string key = fmt::format("{}:{}\n{}", static_cast<int>(stage), entry, source);
  {
    std::lock_guard lock(cache().mu);
    if (auto it = cache().entries.find(key); it != cache().entries.end()) return it->second;
  }
  // The disk cache has its own 64-bit key from the same three inputs. It is consulted only after
  // the in-process map misses.
  const std::uint64_t disk_key = shader_key(static_cast<int>(stage), entry, source);
  auto shared = stored_spirv(disk_key);
  if (shared) {
    common::log::get("platform::gpu")->debug("shader {} ({}) from the disk cache, not recompiled", entry, disk_key);
  } else {
    const auto start = std::chrono::steady_clock::now();
    // On failure nothing is cached, so a broken source is compiled again on every call and reports
    // its log each time.
    PLOVIK_ASSIGN_OR_RETURN(auto spirv, compile_uncached(source, stage, entry));
    shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(spirv));
    store_spirv(disk_key, shared);
    common::log::get("platform::gpu")
        ->debug("shader {} ({}) compiled in {:.3f}s", entry, disk_key,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::lock_guard lock(cache().mu);
  cache().entries.emplace(std::move(key), shared);
  return shared;
}

// This reads only the literal LocalSize execution mode, from the first such instruction found,
// whatever entry point it belongs to.
std::array<std::uint32_t, 3> workgroup_size(const std::vector<std::uint32_t>& spirv) {
  constexpr std::uint32_t kOpExecutionMode = 16;
  constexpr std::uint32_t kExecutionModeLocalSize = 17;
  // Instructions start after the five-word header; each begins with (word count << 16) | opcode.
  for (std::size_t i = 5; i < spirv.size();) {
    const std::uint32_t count = spirv[i] >> 16;
    const std::uint32_t opcode = spirv[i] & 0xffff;
    // A zero word count would never advance i. A count running past the end means the module is
    // cut short, so the walk stops and the default is returned.
    if (count == 0 || i + count > spirv.size()) break;
    // The operands of OpExecutionMode are the entry point id at i+1, the mode at i+2, then x, y
    // and z. A first word of 0x00060010 therefore means count 6, opcode 16.
    if (opcode == kOpExecutionMode && count >= 6 && spirv[i + 2] == kExecutionModeLocalSize) {
      return {spirv[i + 3], spirv[i + 4], spirv[i + 5]};
    }
    i += count;
  }
  return {1, 1, 1};
}

}  // namespace platform::gpu::detail

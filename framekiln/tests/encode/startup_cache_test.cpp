// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The program's start-up cache (compiled shaders and the Vulkan pipeline cache in the user's cache
// folder): a second run uses what the first left, and a file that is damaged, of another build or
// of another driver, or a folder that cannot be written to, never fails an export and is never
// used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A title alone: the layer pipelines, the NV12 packing and the encoder, with no media to make.
constexpr const char* kDocument = R"({"project": {"schema_version": 1, "fps": 30, "width": 128,
  "height": 72, "tracks": [{"id": "t", "kind": "Video", "clips": [
    {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": 3,
     "timeline_start_frame": 0, "text": {"content": "Plovik", "font_size": 22}}],
  "transitions": []}]}})";

constexpr std::size_t kHeader = 40;  // magic 8, format 4, count 4, build 8, length 8, hash 8

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// A file whose payload was changed by `edit` and whose checksum was made to fit again: only
// the checks on what it holds can refuse it.
std::string edited_payload(std::string file, const std::function<void(std::string&)>& edit) {
  std::string payload = file.substr(kHeader);
  edit(payload);
  const std::uint64_t length = payload.size(), hash = fnv1a(payload);
  std::memcpy(file.data() + 24, &length, 8);
  std::memcpy(file.data() + 32, &hash, 8);
  return file.substr(0, kHeader) + payload;
}

class StartupCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("framekiln-startup-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_);
    write_file(*root_ / "title.json", kDocument);
    // The cold run leaves the warm folder every case starts from.
    const auto cold = export_with(*root_ / "warm");
    ASSERT_TRUE(cold.status.success()) << cold.err;
    EXPECT_THAT(cold.err, HasSubstr("compiled in"));
    EXPECT_THAT(cold.err, HasSubstr("kept spirv-cache.bin"));
    EXPECT_THAT(cold.err, HasSubstr("kept vulkan-pipelines-"));
  }
  static void TearDownTestSuite() {
    fs::permissions(*root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(*root_);
    delete root_;
  }

  // An export of the title with XDG_CACHE_HOME at `cache_home`, the GPU layer's debug lines on.
  static testing::ProgramRun export_with(const fs::path& cache_home) {
    const fs::path out = *root_ / "title.mp4";
    fs::remove(out);
    auto run = testing::run_program(FRAMEKILN_BIN, {"--timeline", (*root_ / "title.json").string(), "--out", out.string()},
                                    {{"XDG_CACHE_HOME", cache_home.string()},
                                     {"HOME", (*root_ / "home").string()},
                                     {"SPDLOG_LEVEL", "platform::gpu=debug,framekiln::timing=debug,warn"},
                                     {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
                                     {"PLOVIK_NO_ENV_FILE", "1"},
                                     {"APP_BASE_URL", "http://127.0.0.1:9"},
                                     {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt}});
    if (run.status.success() && !fs::exists(out)) run.err += "\n(no output file)";
    return run;
  }

  // A copy of the warm folder under a name of its own; its cache files.
  static fs::path warm_copy(const std::string& name) {
    const fs::path home = *root_ / name;
    fs::remove_all(home);
    fs::copy(*root_ / "warm", home, fs::copy_options::recursive);
    return home;
  }
  static fs::path shader_file(const fs::path& home) { return home / "com.plovik.editor" / "spirv-cache.bin"; }
  static fs::path pipeline_file(const fs::path& home) {
    for (const auto& e : fs::directory_iterator(home / "com.plovik.editor")) {
      if (e.path().filename().string().starts_with("vulkan-pipelines-")) return e.path();
    }
    return {};
  }

  static fs::path* root_;
};
fs::path* StartupCacheTest::root_ = nullptr;

// What the first run left is used: no shader is compiled again and the pipeline cache is loaded;
// nothing is written back when nothing new was built. The start-up's milestones are logged.
TEST_F(StartupCacheTest, ASecondRunUsesTheCacheTheFirstLeft) {
  const fs::path home = warm_copy("second");
  const auto run = export_with(home);
  ASSERT_TRUE(run.status.success()) << run.err;
  EXPECT_THAT(run.err, HasSubstr("shader cache loaded"));
  EXPECT_THAT(run.err, HasSubstr("from the disk cache, not recompiled"));
  EXPECT_THAT(run.err, Not(HasSubstr("compiled in")));
  EXPECT_THAT(run.err, HasSubstr("pipeline cache loaded"));
  EXPECT_THAT(run.err, Not(HasSubstr("kept spirv-cache.bin")));
  EXPECT_THAT(run.err, Not(HasSubstr("ignored")));
  // The start-up's timeline: the sound is under way before the GPU's bring-up starts.
  const auto sound = run.err.find("milestone: sound started");
  const auto gpu = run.err.find("milestone: gpu bring-up started");
  ASSERT_NE(sound, std::string::npos);
  ASSERT_NE(gpu, std::string::npos);
  EXPECT_LT(sound, gpu);
  EXPECT_THAT(run.err, HasSubstr("milestone: first frame into the encoder"));
}

// A bad file never fails the export, is never used (the shaders are compiled again) and is
// replaced by a good one; a folder that cannot be written to only loses the next run's head start.
TEST_F(StartupCacheTest, ABadCacheIsIgnoredAndNeverFailsAnExport) {
  std::mt19937 random(7);
  const auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  const bool root = ::geteuid() == 0;  // root writes into any folder
  const struct Case {
    const char* name;
    std::function<void(const fs::path& home)> damage;
    bool bad_shaders, bad_pipelines;  // which file is not to be used
    std::vector<std::string> lines;   // each must be in the log
    bool rewritten;                   // checked: a good cache is left for the next run
  } cases[] = {
      {"truncated",
       [](const fs::path& home) {
         for (const fs::path& f : {shader_file(home), pipeline_file(home)}) {
           fs::resize_file(f, fs::file_size(f) / 2);
         }
       },
       true, true,
       {"shader cache", "pipeline cache", "ignored: ", "where the header says"},
       true},
      {"shorter than the header",
       [](const fs::path& home) {
         for (const fs::path& f : {shader_file(home), pipeline_file(home)}) fs::resize_file(f, 7);
       },
       true, true,
       {"ignored: 7 bytes is shorter than the header"},
       false},
      {"random bytes",
       [&](const fs::path& home) {
         for (const fs::path& f : {shader_file(home), pipeline_file(home)}) {
           write_file(f, random_bytes(fs::file_size(f)));
         }
       },
       true, true,
       {"ignored: not a cache file"},
       false},
      {"one flipped bit",
       [](const fs::path& home) {
         for (const fs::path& f : {shader_file(home), pipeline_file(home)}) {
           std::string bytes = read_file(f);
           bytes[kHeader + (bytes.size() - kHeader) / 2] ^= 1;
           write_file(f, bytes);
         }
       },
       true, true,
       {"ignored: checksum mismatch"},
       false},
      {"another build of the program",
       [](const fs::path& home) {
         for (const fs::path& f : {shader_file(home), pipeline_file(home)}) {
           std::string bytes = read_file(f);
           bytes[16] ^= 1;  // the build key
           write_file(f, bytes);
         }
       },
       true, true,
       {"ignored: made by another build"},
       false},
      {"another driver's pipelineCacheUUID",
       [](const fs::path& home) {
         const fs::path f = pipeline_file(home);
         write_file(f, edited_payload(read_file(f), [](std::string& p) { p[16] ^= 0x5a; }));
       },
       false, true,
       {"ignored: made by another driver or device"},
       true},
      {"another device id",
       [](const fs::path& home) {
         const fs::path f = pipeline_file(home);
         write_file(f, edited_payload(read_file(f), [](std::string& p) { p[12] ^= 1; }));
       },
       false, true,
       {"ignored: made by another driver or device"},
       false},
      {"a Vulkan header longer than the data",
       [](const fs::path& home) {
         const fs::path f = pipeline_file(home);
         write_file(f, edited_payload(read_file(f), [](std::string& p) {
                      const std::uint32_t length = static_cast<std::uint32_t>(p.size()) + 1;
                      std::memcpy(p.data(), &length, 4);
                    }));
       },
       false, true,
       {"ignored: made by another driver or device"},
       false},
      {"a shader entry that is not SPIR-V",
       [](const fs::path& home) {
         const fs::path f = shader_file(home);
         write_file(f, edited_payload(read_file(f), [](std::string& p) { p[16] ^= 1; }));
       },
       true, false,
       {"ignored: an entry is not SPIR-V"},
       false},
      {"a folder that is a file",
       [](const fs::path& home) {
         fs::remove_all(home / "com.plovik.editor");
         write_file(home / "com.plovik.editor", "not a folder");
       },
       true, true,
       {"not kept"},
       false},
      {"a folder without write permission",
       [](const fs::path& home) {
         fs::remove_all(home / "com.plovik.editor");
         fs::create_directories(home / "com.plovik.editor");
         fs::permissions(home / "com.plovik.editor", fs::perms::owner_read | fs::perms::owner_exec);
       },
       true, true,
       root ? std::vector<std::string>{} : std::vector<std::string>{"not kept"},
       root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("bad-") + std::to_string(&c - cases));
    c.damage(home);
    const auto run = export_with(home);
    ASSERT_TRUE(run.status.success()) << run.err;
    for (const auto& line : c.lines) EXPECT_THAT(run.err, HasSubstr(line)) << run.err;
    // Never used: the shaders are compiled again, the driver starts from an empty cache.
    if (c.bad_shaders) {
      EXPECT_THAT(run.err, HasSubstr("compiled in"));
      EXPECT_THAT(run.err, Not(HasSubstr("from the disk cache")));
    } else {
      EXPECT_THAT(run.err, Not(HasSubstr("compiled in")));
    }
    EXPECT_EQ(run.err.find("pipeline cache loaded") == std::string::npos, c.bad_pipelines);
    if (!c.rewritten) continue;
    // What the run left is good again.
    const auto next = export_with(home);
    ASSERT_TRUE(next.status.success()) << next.err;
    EXPECT_THAT(next.err, Not(HasSubstr("ignored"))) << next.err;
    EXPECT_THAT(next.err, HasSubstr("pipeline cache loaded"));
    EXPECT_THAT(next.err, Not(HasSubstr("compiled in")));
  }
}

}  // namespace
}  // namespace framekiln

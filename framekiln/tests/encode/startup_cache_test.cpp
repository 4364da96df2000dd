// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The program's start-up cache (compiled shaders and the Vulkan pipeline cache in the user's cache
// folder, and the encoder probes' answers kept there): a second run uses what the first left, and
// a file that is damaged, of another build, of another driver or of another ffmpeg, or a folder
// that cannot be written to, never fails an export and is never used.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/program_run.hpp"

namespace framekiln {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A title alone, `frames` long: the layer pipelines, the NV12 packing and the encoder, with no
// media to make.
std::string title_document(int frames) {
  return R"({"project": {"schema_version": 1, "fps": 30, "width": 128,
  "height": 72, "tracks": [{"id": "t", "kind": "Video", "clips": [
    {"id": "title", "src_url": "", "src_in_frame": 0, "src_out_frame": )" +
         std::to_string(frames) + R"(,
     "timeline_start_frame": 0, "text": {"content": "Plovik", "font_size": 22}}],
  "transitions": []}]}})";
}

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

// How StartupCacheTest::export_with runs the program, besides the environment.
struct RunOptions {
  // A run that has not ended by then is killed: it fails instead of holding the test until
  // ctest's limit.
  std::optional<std::chrono::seconds> bound;
  std::vector<std::string> args;  // after the output's
  std::string document = "title.json";
};

class StartupCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("framekiln-startup-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_);
    write_file(*root_ / "title.json", title_document(3));
    // More frames than an encoder takes in before it opens: it fails while they are pumped.
    write_file(*root_ / "long.json", title_document(90));
    // The ffmpeg every run starts: it notes each command line and the Vulkan driver list it was
    // given, then runs the real one.
    // While a case holds a Hook, the ffmpeg every run starts hands its calls to the hook: the
    // answers kept for this ffmpeg still apply.
    const std::string hook = (*root_ / "ffmpeg-hook").string();
    write_file(ffmpeg(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (*root_ / "calls.log").string() +
                             "'\nprintf '%s\\n' \"${VK_DRIVER_FILES-(unset)}\" >> '" +
                             (*root_ / "drivers.log").string() + "'\n[ -x '" + hook + "' ] && exec '" +
                             hook + "' \"$@\"\nexec ffmpeg \"$@\"\n");
    fs::permissions(ffmpeg(), fs::perms::owner_all);
    // The cold run leaves the warm folder every case starts from.
    const auto cold = export_with(*root_ / "warm");
    ASSERT_TRUE(cold.status.success()) << cold.err;
    EXPECT_THAT(cold.err, HasSubstr("compiled in"));
    EXPECT_THAT(cold.err, HasSubstr("kept spirv-cache.bin"));
    EXPECT_THAT(cold.err, HasSubstr("kept vulkan-pipelines-"));
    cold_err_ = new std::string(cold.err);
  }
  static void TearDownTestSuite() {
    fs::permissions(*root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(*root_);
    delete root_;
    delete cold_err_;
  }

  static fs::path ffmpeg() { return *root_ / "ffmpeg-wrapper"; }
  // The command lines the wrapper saw since the last call.
  static std::vector<std::string> ffmpeg_calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(*root_ / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(*root_ / "calls.log");
    return out;
  }

  // The VK_DRIVER_FILES of each ffmpeg the wrapper ran since the last call ("(unset)" for none).
  static std::set<std::string> ffmpeg_driver_lists() {
    std::set<std::string> out;
    std::istringstream in(read_file(*root_ / "drivers.log"));
    for (std::string line; std::getline(in, line);) out.insert(line);
    fs::remove(*root_ / "drivers.log");
    return out;
  }

  // An export of the title with XDG_CACHE_HOME at `cache_home`, the GPU layer's debug lines on.
  // `more` adds to the environment or overrides it.
  static testing::ProgramRun export_with(
      const fs::path& cache_home, const fs::path& ffmpeg_bin = ffmpeg(),
      const std::map<std::string, std::optional<std::string>>& more = {},
      const RunOptions& options = {}) {
    const fs::path out = *root_ / "title.mp4";
    fs::remove(out);
    std::vector<std::string> args = run_args(options);
    std::string program = FRAMEKILN_BIN;
    if (options.bound) {
      args.insert(args.begin(), {"--signal=KILL", std::to_string(options.bound->count()), program});
      program = "timeout";
    }
    auto run = testing::run_program(program, args, run_env(cache_home, ffmpeg_bin, more));
    if (run.status.success() && !fs::exists(out)) run.err += "\n(no output file)";
    return run;
  }

  // The environment of export_with's runs.
  static std::map<std::string, std::optional<std::string>> run_env(
      const fs::path& cache_home, const fs::path& ffmpeg_bin,
      const std::map<std::string, std::optional<std::string>>& more) {
    std::map<std::string, std::optional<std::string>> env = more;
    env.merge(std::map<std::string, std::optional<std::string>>{{"XDG_CACHE_HOME", cache_home.string()},
                                     {"HOME", (*root_ / "home").string()},
                                     {"FFMPEG_BIN", ffmpeg_bin.string()},
                                     {"SPDLOG_LEVEL",
                                      "platform::gpu=debug,framekiln::timing=debug,framekiln::encode=debug,warn"},
                                     {"PLOVIK_ALLOW_SOFTWARE_GPU", "1"},
                                     {"PLOVIK_NO_ENV_FILE", "1"},
                                     {"APP_BASE_URL", "http://127.0.0.1:9"},
                                     {"VK_DRIVER_FILES", std::nullopt},
                                     {"VK_ICD_FILENAMES", std::nullopt},
                                     {"VK_ADD_DRIVER_FILES", std::nullopt},
                                     {"PLOVIK_EXIT_ON_STDIN_CLOSE", std::nullopt}});
    return env;
  }

  // The arguments of export_with's runs.
  static std::vector<std::string> run_args(const RunOptions& options) {
    std::vector<std::string> args = {"--timeline", (*root_ / options.document).string(), "--out",
                                     (*root_ / "title.mp4").string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    return args;
  }

  // While it lives, ffmpeg() runs `encoder` (bash) instead of the real encoder of an export, and
  // for each (encoder name, bash) of `probes` that instead of the probes of that encoder; every
  // other call goes to the real ffmpeg.
  class Hook {
   public:
    explicit Hook(const std::string& encoder,
                  const std::vector<std::pair<std::string, std::string>>& probes = {}) {
      std::string arms;
      for (const auto& [probed, probe] : probes) {
        arms += "  *'" + probed + "'*'-frames:v 1 -f null -'*) " + probe + " ;;\n";
      }
      arms += "  *'+faststart'*|*'empty_moov'*) " + encoder + " ;;\n";
      write_file(path(), "#!/bin/bash\ncase \"$*\" in\n" + arms + "esac\nexec ffmpeg \"$@\"\n");
      fs::permissions(path(), fs::perms::owner_all);
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { fs::remove(path()); }

   private:
    static fs::path path() { return *root_ / "ffmpeg-hook"; }
  };

  // A copy of the warm folder under a name of its own; its cache files.
  static fs::path warm_copy(const std::string& name) {
    const fs::path home = *root_ / name;
    fs::remove_all(home);
    fs::copy(*root_ / "warm", home, fs::copy_options::recursive);
    return home;
  }
  // The kept video answer of `home` turned into the first candidate, NVENC, as if an earlier run
  // had found it working.
  static void forge_nvenc(const fs::path& home) {
    const fs::path file = home / "com.plovik.editor" / "encoder-probes.txt";
    std::string text = read_file(file);
    const auto at = text.find("\nvideo ") + 7;
    text.replace(at, text.find(' ', at) - at, "0");
    text.resize(text.rfind("sum "));
    write_file(file, text + fmt::format("sum {:016x}\n", fnv1a(text)));
  }

  static fs::path shader_file(const fs::path& home) { return home / "com.plovik.editor" / "spirv-cache.bin"; }
  static fs::path pipeline_file(const fs::path& home) {
    for (const auto& e : fs::directory_iterator(home / "com.plovik.editor")) {
      if (e.path().filename().string().starts_with("vulkan-pipelines-")) return e.path();
    }
    return {};
  }

  static fs::path* root_;
  static std::string* cold_err_;
};
fs::path* StartupCacheTest::root_ = nullptr;
std::string* StartupCacheTest::cold_err_ = nullptr;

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

// Whatever stands at a cache file's name is read without waiting: a named pipe there, which an
// open would wait on for a writer for ever, is passed over and the export ends as usual.
TEST_F(StartupCacheTest, ANamedPipeAtACacheFileIsPassedOver) {
  const struct Case {
    const char* name;
    std::function<fs::path(const fs::path& home)> file;
    const char* what;  // the start of its debug line
  } cases[] = {
      {"the driver pin",
       [](const fs::path& home) { return home / "com.plovik.editor" / "vulkan-driver.txt"; },
       "vulkan driver pin "},
      {"the shader cache", shader_file, "shader cache "},
      {"the pipeline cache", pipeline_file, "pipeline cache "},
      {"the encoder probes' answers",
       [](const fs::path& home) { return home / "com.plovik.editor" / "encoder-probes.txt"; },
       "encoder probe answers "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("fifo-") + std::to_string(&c - cases));
    const fs::path file = c.file(home);
    ASSERT_FALSE(file.empty());
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
    const auto run = export_with(home, ffmpeg(), {}, {.bound = std::chrono::seconds(240)});
    ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.what + file.string() + " ignored: not a regular file"));
  }
}

// The line of `log` that starts with `prefix`, up to its end.
std::string line_of(const std::string& log, const std::string& prefix) {
  const auto at = log.find(prefix);
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

bool probed(const std::vector<std::string>& calls) {
  return std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.find("-frames:v 1 -f null -") != std::string::npos || c.find("sine=f=440") != std::string::npos;
  });
}

// The encoder probes' answers: a later run of the same ffmpeg on the same GPUs takes them instead
// of probing, with the same choice; a damaged file, one of another build, one of another ffmpeg
// (another file, or the same file changed) or one made before a GPU driver came or went is
// ignored, the probes run and their answers replace it.
TEST_F(StartupCacheTest, EncoderProbeAnswersAreKeptForTheSameFfmpeg) {
  const std::string file = "com.plovik.editor/encoder-probes.txt";
  const auto rewrite_sum = [](std::string text) {
    const auto at = text.rfind("sum ");
    text.resize(at);
    return text + fmt::format("sum {:016x}\n", fnv1a(text));
  };
  const fs::path other_ffmpeg = *root_ / "ffmpeg-other";
  fs::copy_file(ffmpeg(), other_ffmpeg, fs::copy_options::overwrite_existing);
  const auto mtime = fs::last_write_time(ffmpeg());
  // A Vulkan driver installed since (one that cannot be loaded: a hardware encoder may have come
  // with it all the same).
  const fs::path data = *root_ / "probes-data";
  fs::create_directories(data / "vulkan" / "icd.d");
  write_file(data / "vulkan" / "icd.d" / "added.json", R"({"file_format_version": "1.0.0",
    "ICD": {"library_path": "/nonexistent/libvulkan_added.so", "api_version": "1.2.0"}})");
  const struct Case {
    const char* name;
    std::function<void(const fs::path& home)> damage;
    fs::path ffmpeg;
    bool touch_ffmpeg;  // its modification time moved on while the run is made
    const char* why;    // "": the kept answers are used
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"a second run", nullptr, ffmpeg(), false, ""},
      {"one flipped bit",
       [&](const fs::path& home) {
         std::string text = read_file(home / file);
         text[text.size() / 2] ^= 1;
         write_file(home / file, text);
       },
       ffmpeg(), false, "ignored: checksum mismatch"},
      {"truncated",
       [&](const fs::path& home) { fs::resize_file(home / file, fs::file_size(home / file) / 2); },
       ffmpeg(), false, "ignored: no checksum"},
      {"another build",
       [&](const fs::path& home) {
         std::string text = read_file(home / file);
         text.replace(text.find("version "), 8, "version 0.");
         write_file(home / file, rewrite_sum(text));
       },
       ffmpeg(), false, "ignored: made by another build"},
      {"another ffmpeg", nullptr, other_ffmpeg, false, "ignored: made with another ffmpeg"},
      {"the same ffmpeg changed", nullptr, ffmpeg(), true, "ignored: made with another ffmpeg"},
      {"a GPU driver installed",
       nullptr,
       ffmpeg(),
       false,
       "ignored: made with other GPU drivers or devices",
       {{"XDG_DATA_HOME", data.string()}}},
  };
  const auto run_case = [&](const Case& c, const fs::path& home) {
    if (c.touch_ffmpeg) fs::last_write_time(ffmpeg(), mtime + std::chrono::seconds(5));
    auto run = export_with(home, c.ffmpeg, c.env);
    if (c.touch_ffmpeg) fs::last_write_time(ffmpeg(), mtime);
    return run;
  };
  ASSERT_THAT(*cold_err_, HasSubstr("encoder probe answers kept in"));
  const std::string choice = line_of(*cold_err_, "video encoder for 128x72: ");
  ASSERT_FALSE(choice.empty()) << *cold_err_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("probes-") + std::to_string(&c - cases));
    if (c.damage) c.damage(home);
    ffmpeg_calls();
    const auto run = run_case(c, home);
    ASSERT_TRUE(run.status.success()) << run.err;
    EXPECT_EQ(line_of(run.err, "video encoder for 128x72: "), choice);
    EXPECT_EQ(line_of(run.err, "aac_at: "), line_of(*cold_err_, "aac_at: "));
    if (*c.why == '\0') {
      EXPECT_THAT(run.err, HasSubstr("video encoder for 128x72: the answer kept from an earlier run"));
      EXPECT_THAT(run.err, HasSubstr("aac encoder: the answer kept from an earlier run"));
      EXPECT_FALSE(probed(ffmpeg_calls()));
      continue;
    }
    EXPECT_THAT(run.err, HasSubstr(c.why));
    EXPECT_THAT(run.err, Not(HasSubstr("the answer kept")));
    EXPECT_TRUE(probed(ffmpeg_calls()));
    // What the probes found replaces the file: the next run of that ffmpeg takes it.
    const auto next = run_case(c, home);
    ASSERT_TRUE(next.status.success()) << next.err;
    EXPECT_THAT(next.err, HasSubstr("video encoder for 128x72: the answer kept from an earlier run"));
    EXPECT_FALSE(probed(ffmpeg_calls()));
  }
}

// A kept encoder answer that no longer holds (NVENC, as after its GPU's driver went away) costs an
// export one more encoder start, never the export: the kept answers are forgotten, the probes
// choose again, the export goes on with their choice, every frame once, and the file keeps that
// choice for the next run. On the plain path, whose encoder fails at its end (small frames all
// fit in the pipe) or while frames are still pumped (large ones), and on the smart path (which a
// cover makes), whose sound went with its assembly: the plain path then renders it all.
TEST_F(StartupCacheTest, AKeptEncoderThatNoLongerStartsIsChosenAgain) {
  const std::string file = "com.plovik.editor/encoder-probes.txt";
  const std::string choice = line_of(*cold_err_, "video encoder for 128x72: ");
  if (choice != "video encoder for 128x72: libx264") {
    GTEST_SKIP() << "this machine's first working encoder is not libx264: " << choice;
  }
  // The kept video answer turned into the first candidate, NVENC; beside it the answer for
  // another size, which is to stay.
  const std::string other_size = "video 3 640 360 0 0 8M";
  const auto forge = [&](const fs::path& home) {
    forge_nvenc(home);
    std::string text = read_file(home / file);
    text.resize(text.rfind("sum "));
    text += other_size + "\n";
    write_file(home / file, text + fmt::format("sum {:016x}\n", fnv1a(text)));
  };
  const struct Case {
    const char* name;
    RunOptions options;
    std::uint64_t frames;
    const char* failure;  // how NVENC's failure showed
  } cases[] = {
      {"the plain path", {}, 3, "the encoder, finishing the file"},
      {"the plain path, frames still pumped",
       {.document = "long.json"},
       90,
       "the encoder stopped taking frames"},
      {"the smart path", {.args = {"--poster-frame", "1"}}, 3, "the encoder, finishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("nvenc-") + std::to_string(&c - cases));
    const std::string kept = line_of(read_file(home / file), "video ");
    forge(home);
    ASSERT_NE(line_of(read_file(home / file), "video "), kept);
    const auto run = export_with(home, ffmpeg(), {}, c.options);
    ASSERT_TRUE(run.status.success()) << run.err;
    const auto failed =
        run.err.find("video encoder h264_nvenc (the answer kept from an earlier run) failed: ");
    ASSERT_NE(failed, std::string::npos) << run.err;
    EXPECT_THAT(line_of(run.err.substr(failed), "video encoder h264_nvenc"), HasSubstr(c.failure));
    EXPECT_NE(run.err.find(choice, failed), std::string::npos) << run.err;
    // Every frame once: none that went to the first encoder is there twice.
    const auto probe =
        testing::run_program("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                         "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                                         "csv=p=0", (*root_ / "title.mp4").string()});
    EXPECT_EQ(probe.out, fmt::format("h264,{}\n", c.frames)) << probe.err;
    EXPECT_EQ(line_of(read_file(home / file), "video "), kept);
    // Only the failed encoder's answer went: the AAC answer and the other size's stay.
    const std::string aac = line_of(read_file(*root_ / "warm" / file), "aac ");
    ASSERT_FALSE(aac.empty());
    EXPECT_EQ(line_of(read_file(home / file), "aac "), aac);
    EXPECT_EQ(line_of(read_file(home / file), other_size), other_size);
    const auto next = export_with(home, ffmpeg(), {}, c.options);
    ASSERT_TRUE(next.status.success()) << next.err;
    EXPECT_THAT(next.err,
                HasSubstr("video encoder for 128x72: the answer kept from an earlier run"));
    EXPECT_THAT(next.err, Not(HasSubstr("failed")));
  }
}

// The Vulkan driver whose adapter served the previous run is the one the next run's loader opens;
// a pin that no longer fits (damaged, its manifest gone, the drivers installed changed, its driver
// offering no adapter) or drivers the user chose give the scan of every driver, and the export
// succeeds either way. The pin is the program's own: its children (ffmpeg) get the user's driver
// list, or none.
TEST_F(StartupCacheTest, TheDriverOfThePreviousRunIsTheOneLoaded) {
  // A driver that is installed but cannot be loaded: the full scan passes over it.
  const fs::path data = *root_ / "data";
  const fs::path absent = data / "vulkan" / "icd.d" / "absent.json";
  fs::create_directories(absent.parent_path());
  write_file(absent, R"({"file_format_version": "1.0.0",
    "ICD": {"library_path": "/nonexistent/libvulkan_absent.so", "api_version": "1.2.0"}})");
  const std::map<std::string, std::optional<std::string>> with_data{{"XDG_DATA_HOME", data.string()}};
  const fs::path first = *root_ / "pin-first";
  const auto cold = export_with(first, ffmpeg(), with_data);
  ASSERT_TRUE(cold.status.success()) << cold.err;
  if (cold.err.find("not pinned: a software driver, while the machine has GPU device nodes") !=
      std::string::npos) {
    GTEST_SKIP() << "this machine's GPU offers no Vulkan device: its software driver is not pinned";
  }
  const std::string kept_prefix = "vulkan driver kept for the next run: ";
  const std::string kept = line_of(cold.err, kept_prefix);
  ASSERT_FALSE(kept.empty()) << cold.err;
  const std::string manifest = kept.substr(kept_prefix.size());
  const std::string pin = "com.plovik.editor/vulkan-driver.txt";
  const auto edit_manifest = [&](const fs::path& home, const std::string& to) {
    std::string text = read_file(home / pin);
    const auto at = text.find("manifest ") + 9;
    text.replace(at, text.find('\n', at) - at, to);
    text.resize(text.rfind("sum "));
    write_file(home / pin, text + fmt::format("sum {:016x}\n", fnv1a(text)));
  };
  const auto mtime = fs::last_write_time(absent);

  const struct Case {
    const char* name;
    std::function<void(const fs::path& home)> change;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> lines;  // each must be in the log
    bool pinned;                     // the run's loader saw the pinned driver alone
    bool kept_again;                 // a pin is written for the next run
  } cases[] = {
      {"a second run", nullptr, with_data, {"vulkan driver pinned: " + manifest}, true, false},
      {"a damaged pin",
       [&](const fs::path& home) {
         std::string text = read_file(home / pin);
         text[text.size() / 2] ^= 1;
         write_file(home / pin, text);
       },
       with_data, {"ignored: checksum mismatch"}, false, true},
      {"a pin naming a manifest that is gone",
       [&](const fs::path& home) { edit_manifest(home, (data / "gone.json").string()); },
       with_data, {"is gone"}, false, true},
      {"the drivers installed changed",
       [&](const fs::path&) { fs::last_write_time(absent, mtime + std::chrono::seconds(5)); },
       with_data, {"ignored: the drivers installed or the GPUs changed"}, false, true},
      {"a pinned driver that offers no adapter",
       [&](const fs::path& home) { edit_manifest(home, absent.string()); },
       with_data, {"vulkan driver pinned: " + absent.string(), "dropped ("}, false, true},
      {"drivers chosen by the user", nullptr,
       {{"XDG_DATA_HOME", data.string()}, {"VK_DRIVER_FILES", manifest}},
       {"vulkan drivers chosen by the environment: no driver pinned"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = *root_ / ("pin-" + std::to_string(&c - cases));
    fs::remove_all(home);
    fs::copy(first, home, fs::copy_options::recursive);
    if (c.change) c.change(home);
    ffmpeg_driver_lists();
    const auto run = export_with(home, ffmpeg(), c.env);
    fs::last_write_time(absent, mtime);
    ASSERT_TRUE(run.status.success()) << run.err;
    for (const auto& line : c.lines) EXPECT_THAT(run.err, HasSubstr(line)) << run.err;
    EXPECT_EQ(run.err.find("vulkan driver pinned: " + manifest) != std::string::npos, c.pinned) << run.err;
    EXPECT_EQ(run.err.find(kept_prefix + manifest) != std::string::npos, c.kept_again) << run.err;
    const auto user = c.env.find("VK_DRIVER_FILES");
    EXPECT_EQ(
        ffmpeg_driver_lists(),
        std::set<std::string>{user != c.env.end() && user->second ? *user->second : "(unset)"});
  }
}

// Lines the wrappers write into a named pipe, read as they come. The test holds a write end too,
// so that its reader sees the end only once the test lets go, and no wrapper blocks in its open.
class PipeLines {
 public:
  explicit PipeLines(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    common::UniqueFd read_end(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    write_end_ = common::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!read_end || !write_end_) throw std::runtime_error("open fifo");
    ::fcntl(read_end.get(), F_SETFL, 0);
    reader_ = common::LineReader::start(std::move(read_end), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line).push_back('\n');
      grew_.notify_all();
    });
  }
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;
  ~PipeLines() {
    write_end_.reset();
    reader_.join();
    fs::remove(path_);
  }

  const fs::path& path() const { return path_; }
  // Whether a line holding `text` came within `limit`.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  fs::path path_;
  common::UniqueFd write_end_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string text_;
  common::LineReader reader_;
};

// The program started as a shell starts it: in a process group of its own, which a stop or a
// Ctrl-C reaches whole (the program and its ffmpeg children alike). Its standard error is read as
// it comes.
class GroupRun {
 public:
  GroupRun(const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env) {
    common::Command cmd = testing::program_command(FRAMEKILN_BIN, args, env);
    cmd.set_stdin(common::Stdio::null())
        .set_stdout(common::Stdio::null())
        .set_stderr(common::Stdio::pipe())
        .own_process_group();
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    reader_ = common::LineReader::start(child_->take_stderr(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_.append(line).push_back('\n');
      grew_.notify_all();
    });
  }
  GroupRun(const GroupRun&) = delete;
  GroupRun& operator=(const GroupRun&) = delete;
  ~GroupRun() {
    child_->signal_group(SIGKILL);
    child_->kill_and_wait();
    reader_.join();
  }

  void signal_group(int signal) { child_->signal_group(signal); }
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
  }
  // The program's exit, waiting up to `limit`; none when it did not end in time. Whatever it left
  // in its group is ended, and its standard error is then read to the end.
  std::optional<common::ExitStatus> finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_->try_wait(); status && *status) {
        child_->signal_group(SIGKILL);
        reader_.join();
        return **status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::optional<common::Child> child_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string err_;
  common::LineReader reader_;
};

constexpr auto kEventLimit = std::chrono::seconds(120);

// A stop (SIGTERM or SIGINT to the whole process group, as a shell's stop and Ctrl-C send them)
// reaches the kept encoder too, which exits with 255 (or by the signal): no failure of the
// encoder's own. Nothing is probed again and the kept answers stay as they were, on the plain
// path and on the smart path (which a cover makes).
TEST_F(StartupCacheTest, AStopIsNotBlamedOnTheKeptEncoder) {
  const std::string file = "com.plovik.editor/encoder-probes.txt";
  const struct Case {
    const char* name;
    int signal;
    RunOptions options;
  } cases[] = {
      {"SIGTERM, the plain path", SIGTERM, {.document = "long.json"}},
      {"SIGINT, the plain path", SIGINT, {.document = "long.json"}},
      {"SIGTERM, the smart path", SIGTERM, {.args = {"--poster-frame", "1"}, .document = "long.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("stop-") + std::to_string(&c - cases));
    const std::string kept = read_file(home / file);
    ASSERT_THAT(kept, HasSubstr("\naac "));
    PipeLines said(*root_ / "said");
    // The encoder says that it runs, then takes its frames no faster than they play: the stop
    // comes while it encodes.
    const Hook hook("printf 'encoder\\n' > '" + said.path().string() + "'; exec ffmpeg -re \"$@\"");
    ffmpeg_calls();
    GroupRun run(run_args(c.options), run_env(home, ffmpeg(), {}));
    ASSERT_TRUE(said.wait_for("encoder", kEventLimit)) << run.err();
    run.signal_group(c.signal);
    const auto status = run.finish(kEventLimit);
    ASSERT_TRUE(status.has_value()) << run.err();
    EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, c.signal}))
        << status->describe() << "\n" << run.err();
    EXPECT_THAT(run.err(), Not(HasSubstr("probing the encoders again")));
    EXPECT_FALSE(probed(ffmpeg_calls())) << run.err();
    EXPECT_EQ(read_file(home / file), kept);
  }
}

// A failure that is not the kept encoder's own leaves every kept answer as it was: a full disk or
// a missing folder, which ffmpeg's own words name (nothing is probed), or a failure the encoder
// does not repeat on a probe frame, as a session limit of the moment (only it is probed again).
// The export fails with the failure itself.
TEST_F(StartupCacheTest, AFailureThatIsNotTheKeptEncodersKeepsTheAnswers) {
  const std::string file = "com.plovik.editor/encoder-probes.txt";
  // The real encoder, writing elsewhere than the export's file.
  const std::string writing_to = "exec ffmpeg -y \"${@:1:$#-1}\" -f mp4 ";
  const struct Case {
    const char* name;
    std::string encoder;  // bash
    std::size_t probes;   // video probes started
    std::string said;     // in the failure
  } cases[] = {
      {"a full disk", writing_to + "/dev/full", 0, "This computer ran out of disk space"},
      {"a missing folder", writing_to + "'" + (*root_ / "gone" / "title.mp4").string() + "'", 0,
       "No such file or directory"},
      {"a failure a probe frame does not repeat",
       "cat > /dev/null; echo 'encode session limit reached' >&2; exit 1", 1,
       "encode session limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("moment-") + std::to_string(&c - cases));
    const std::string kept = read_file(home / file);
    const Hook hook(c.encoder);
    ffmpeg_calls();
    const auto run = export_with(home);
    EXPECT_EQ(run.status, (common::ExitStatus{common::ExitStatus::Kind::Exited, 1}))
        << run.status.describe() << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_THAT(run.err, Not(HasSubstr("probing the encoders again")));
    const auto calls = ffmpeg_calls();
    const auto probes = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.find("-frames:v 1 -f null -") != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(probes), c.probes)
        << run.err;
    if (c.probes > 0) {
      EXPECT_THAT(run.err, HasSubstr("it still encodes a probe frame, so the answer is kept"));
    }
    EXPECT_EQ(read_file(home / file), kept);
  }
}

// A probe that a stop ends (SIGTERM to the whole group while NVENC's probe runs, after libx264's
// has passed) is "stopped", not "not available": libx264 serves the export the stop then ends,
// but no video answer is kept, so a later run probes NVENC again.
TEST_F(StartupCacheTest, AStoppedProbeKeepsNoVideoAnswer) {
  const std::string file = "com.plovik.editor/encoder-probes.txt";
  if (line_of(*cold_err_, "video encoder for 128x72: ") != "video encoder for 128x72: libx264") {
    GTEST_SKIP() << "this machine's first working encoder is not libx264";
  }
  const fs::path home = warm_copy("stopped-probe");
  fs::remove(home / file);
  PipeLines said(*root_ / "said");
  const std::string pipe = "'" + said.path().string() + "'";
  std::optional<Hook> hook;
  hook.emplace(
      "exec ffmpeg \"$@\"",
      std::vector<std::pair<std::string, std::string>>{{"h264_nvenc", "printf 'nvenc\\n' > " + pipe + "; exec sleep 3600"},
       // Once it has said so, the stop no longer reaches it.
       {"libx264", "ffmpeg \"$@\"; s=$?; trap '' TERM INT; printf 'x264 %s\\n' $s > " + pipe +
                       "; exit $s"}});
  auto env = run_env(home, ffmpeg(), {});
  env["SPDLOG_LEVEL"] = "framekiln::encode=debug,framekiln=info,warn";
  GroupRun run(run_args({}), env);
  // NVENC's probe runs, libx264's has passed, and the export is under way (the plan is made inside
  // it): the stop comes while the choice waits for NVENC.
  ASSERT_TRUE(said.wait_for("nvenc", kEventLimit)) << run.err();
  ASSERT_TRUE(said.wait_for("x264 0", kEventLimit)) << run.err();
  ASSERT_TRUE(run.wait_for("smart render: ", kEventLimit)) << run.err();
  run.signal_group(SIGTERM);
  const auto status = run.finish(kEventLimit);
  ASSERT_TRUE(status.has_value()) << run.err();
  EXPECT_EQ(*status, (common::ExitStatus{common::ExitStatus::Kind::Signaled, SIGTERM}))
      << status->describe() << "\n" << run.err();
  // The signal reaches the worker and the probe together: the choice either sees the probe end by
  // it or hears the stop first and cuts the check short. Either way NVENC gets no verdict.
  EXPECT_THAT(run.err(),
              AnyOf(HasSubstr("h264_nvenc: probe stopped (ffmpeg was stopped by signal 15)"),
                    HasSubstr("video encoder check for 128x72 cut short")));
  EXPECT_THAT(run.err(), Not(HasSubstr("h264_nvenc: not available")));
  EXPECT_EQ(line_of(read_file(home / file), "video "), "") << read_file(home / file);

  // The next run probes again.
  hook.reset();
  ffmpeg_calls();
  const auto next = export_with(home);
  ASSERT_TRUE(next.status.success()) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("video encoder for 128x72: the answer kept")));
  EXPECT_TRUE(probed(ffmpeg_calls()));
}

// Progress never goes down: when the kept encoder (NVENC here) takes every frame and then fails,
// and the probes' choice renders them again, or when the smart path hands such a failure to the
// plain path, the figure reached stays until the new attempt passes it.
TEST_F(StartupCacheTest, ProgressNeverGoesDownWhenAnotherEncoderTakesOver) {
  if (line_of(*cold_err_, "video encoder for 128x72: ") != "video encoder for 128x72: libx264") {
    GTEST_SKIP() << "this machine's first working encoder is not libx264";
  }
  const Hook hook(
      "case \"$*\" in *h264_nvenc*) cat > /dev/null; echo 'the GPU went away' >&2; exit 1 ;; esac; "
      "exec ffmpeg \"$@\"");
  const struct Case {
    const char* name;
    RunOptions options;
  } cases[] = {
      {"the plain path", {.document = "long.json"}},
      {"the smart path", {.args = {"--poster-frame", "1"}, .document = "long.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = warm_copy(std::string("late-") + std::to_string(&c - cases));
    forge_nvenc(home);
    const auto run = export_with(
        home, ffmpeg(), {{"SPDLOG_LEVEL", "framekiln::encode=debug,framekiln=info,warn"}}, c.options);
    ASSERT_TRUE(run.status.success()) << run.err;
    ASSERT_THAT(run.err, HasSubstr("video encoder h264_nvenc (the answer kept from an earlier run) "
                                   "failed: "));
    std::vector<double> figures;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("progress ");
      const auto dot = line.find(" · ", at);
      if (at == std::string::npos || dot == std::string::npos) continue;
      figures.push_back(std::stod(line.substr(dot + std::string_view(" · ").size())));
    }
    // The first attempt got well into the frames before it failed.
    ASSERT_FALSE(figures.empty()) << run.err;
    EXPECT_GT(*std::max_element(figures.begin(), figures.end()), 30.0) << run.err;
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()))
        << ::testing::PrintToString(figures) << "\n" << run.err;
  }
}

}  // namespace
}  // namespace framekiln

// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's run: start-up in its fixed order, the command line, the modes.
#include "framekiln/service/worker.hpp"

#include <fmt/format.h>
#include <unistd.h>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/journal.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "dwelmor_engine/compositor/gpu_compositor.hpp"
#include "framekiln/encode/args.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/frames/fonts.hpp"
#include "framekiln/frames/gpu.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/frames/resolve.hpp"
#include "framekiln/frames/timing.hpp"
#include "framekiln/lower/lower.hpp"
#include "framekiln/service/delivery.hpp"
#include "framekiln/service/envfile.hpp"
#include "framekiln/service/shutdown.hpp"
#include "framekiln/service/supabase.hpp"
#include "framekiln/service/watch.hpp"
#include "framekiln/service/workspace.hpp"
#include "platform/gpu/device.hpp"

namespace framekiln {
namespace {

using Clock = std::chrono::steady_clock;

const auto& logger() {
  static const auto log = common::log::get("framekiln");
  return log;
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

// Puts a new font loader thread into FONTS. An older handle is let go on its own.
void start_font_loader() {
  auto loader = start_fonts(workspace_folder());
  std::lock_guard lock(FONTS.mutex);
  if (FONTS.thread && FONTS.thread->joinable()) FONTS.thread->detach();
  FONTS.thread = std::move(loader->thread);
}

// The GPU probe: brings up the GPU and builds all twelve layer pipelines.
common::Status probe_gpu() {
  PLOVIK_ASSIGN_OR_RETURN(gpu::Ready ready, gpu::Gpu::new_with_compositor());
  auto* compositor =
      dynamic_cast<dwelmor_engine::compositor::GpuCompositor*>(ready.compositor.get());
  if (compositor == nullptr) return common::fail("the GPU compositor is of an unknown kind");
  constexpr std::size_t kKinds = 12;
  for (;;) {
    std::size_t kind = 0;
    while (kind < kKinds && compositor->is_built(kind)) ++kind;
    if (kind == kKinds) break;
    const auto start = Clock::now();
    PLOVIK_RETURN_IF_ERROR(compositor->pipeline(kind));
    logger()->info("layer permutation compiled in {:.2f}s",
                   std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::fputs("gpu ok\n", stdout);
  std::fflush(stdout);
  return {};
}

common::Result<std::string> read_document_text(const std::filesystem::path& path) {
  const std::string quoted = common::debug_quoted(path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(fmt::format("{}: {}", quoted, common::os_error_text(errno)));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return common::fail(fmt::format("{}: {}", quoted, common::os_error_text(EISDIR)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return common::fail(fmt::format("{}: {}", quoted, common::os_error_text(EIO)));
  if (!common::valid_utf8(text)) {
    return common::fail(fmt::format("{}: stream did not contain valid UTF-8", quoted));
  }
  return text;
}

// The editor document of a local render: the --timeline file, or the --project row of the
// hosted database.
common::Result<nlohmann::json> local_document(const Args& args) {
  if (!args.timeline) {
    PLOVIK_ASSIGN_OR_RETURN(const supabase::Supabase database, supabase::Supabase::from_env());
    return database.project_doc(*args.project);
  }
  const std::filesystem::path& path = *args.timeline;
  PLOVIK_ASSIGN_OR_RETURN(const std::string text, read_document_text(path));
  auto document = parse_editor_document(text);
  if (!document) {
    return common::fail(
        fmt::format("{}: {}", common::debug_quoted(path.string()), document.error()));
  }
  return document;
}

// A project document rendered to a file (--out) or one frame to a still (--png with --frame).
common::Status local_render(const Args& args) {
  PLOVIK_ASSIGN_OR_RETURN(const nlohmann::json document, local_document(args));
  const bool still = args.png && args.frame;
  // Said before the GPU is brought up for nothing.
  if (!still && !args.out) return common::fail("need --png+--frame or --out");

  const auto setup_start = Clock::now();
  PLOVIK_ASSIGN_OR_RETURN(const std::string timeline, engine_view_json(document));
  std::shared_ptr<encode::EarlyStart> early;
  if (!still) {
    encode::warm_up_early(args, timeline);
    // The sound mixes while the GPU comes up.
    if (auto resolver = resolve::Resolver::create(workspace_folder(), app_base_url())) {
      resolver->use_audio_originals(document);
      early = encode::start_early(args, timeline, *args.out, *resolver);
    }
  }
  // An export brings the GPU up only once it knows that it renders a frame: a smart export
  // that copies every frame never makes a device.
  PLOVIK_ASSIGN_OR_RETURN(Job job, still ? Job::new_on(workspace_folder(), timeline, std::nullopt)
                                         : Job::new_without_gpu(workspace_folder(), timeline));
  job.resolver.use_audio_originals(document);
  job.load_luts(timeline);
  timing::stage("setup", setup_start);

  if (still) return job.render_png(*args.frame, *args.png);
  // A SIGTERM now stops the export (its work folder goes) instead of ending the process under it.
  const shutdown::Running running;
  return encode::export_video(job, *args.out, args, cli_progress(), std::move(early));
}

// A test seam's milliseconds: none when unset, unreadable, or below a second (a value that would
// turn the rule it shortens off is no test's and would break a real run).
std::optional<std::chrono::milliseconds> test_ms(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0' || ms < 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

Timing queue_timing() {
  Timing timing;
  if (const auto ms = test_ms("PLOVIK_TEST_TICK_FRESH_MS")) timing.tick_fresh = *ms;
  if (const auto ms = test_ms("PLOVIK_TEST_LEASE_MS")) timing.lease = *ms;
  return timing;
}

namespace {

// How long a start waits for one folder where a step was cut short to answer. They name folders
// on any drive, and one that no longer answers (a hung network or FUSE mount) would hold every
// start; a journal of many entries that answer is waited for to its end.
constexpr auto kSettleWait = std::chrono::seconds(5);

// Saves and exports a kill cut short, in whatever folder they were: settled on a thread of its
// own, which the start waits for while it moves from folder to folder. One stuck in a folder is
// never joined, nor waited for at exit.
void settle_cut_steps() {
  struct Settled {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::uint64_t steps = 0;  // folders entered
  };
  const auto settled = std::make_shared<Settled>();
  try {
    common::spawn_named("settle", [settled] {
      common::settle_journal(nullptr, [&settled](const std::filesystem::path&) {
        const std::lock_guard lock(settled->mutex);
        ++settled->steps;
        settled->cv.notify_all();
      });
      const std::lock_guard lock(settled->mutex);
      settled->done = true;
      settled->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    common::settle_journal();
    return;
  }
  std::unique_lock lock(settled->mutex);
  for (;;) {
    const std::uint64_t seen = settled->steps;
    if (settled->cv.wait_for(lock, kSettleWait,
                             [&] { return settled->done || settled->steps != seen; })) {
      if (settled->done) return;
      continue;
    }
    logger()->warn("a folder where a step was cut short does not answer; going on without it");
    return;
  }
}

}  // namespace

void sweep_leftovers() {
  settle_cut_steps();
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path tmp =
      tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : "/tmp";
  common::sweep_orphans(tmp, {claimed::kTempOutputPrefix, resolve::kTempDirPrefix,
                              encode::kWorkFolderPrefix});
  if (const char* copies = std::getenv("EXPORT_COPY_DIR"); copies != nullptr && *copies != '\0') {
    common::sweep_orphans(copies, {encode::kWorkFolderPrefix}, {claimed::kSavePrefix});
  }
}

void load_env_file() {
  if (env_is("PLOVIK_NO_ENV_FILE", "1")) return;
  const char* named = std::getenv("PLOVIK_ENV_FILE");
  envfile::load_file(named != nullptr ? std::filesystem::path(named)
                                      : workspace_folder() / ".env.local");
}

common::Status run(const std::vector<std::string>& arguments) {
  const auto start = Clock::now();
  load_env_file();
  // After the environment file (it may name the drivers itself), before the threads that read
  // the environment start: the pin sets the loader's driver list in it.
  platform::gpu::pin_vulkan_driver();
  avdevice_register_all();
  start_font_loader();
  PLOVIK_ASSIGN_OR_RETURN(const Args args, Args::parse(arguments));
  if (!args.probe_gpu) sweep_leftovers();
  // These modes bring up a GPU; its shaders compile meanwhile.
  if (args.probe_gpu || args.timeline) gpu::start_shader_warm_up();
  timing::stage("init", start);

  if (args.probe_gpu) return probe_gpu();
  if (args.watch) return watch(args, {.timing = queue_timing()});
  if (args.export_id) return one_export(args, queue_timing());
  if (args.timeline || args.project) return local_render(args);
  return common::fail("need --timeline <path> or --project <uuid> (or --watch/--export-id)");
}

encode::ProgressFn cli_progress() {
  // Ticks come for every frame; a line is printed for a new stage and for every few points.
  struct Printed {
    std::mutex mu;
    std::uint8_t stage = 0xff;  // mu
    double percent = 0.0;       // mu
  };
  constexpr double kLineEvery = 5.0;
  return [printed = std::make_shared<Printed>()](std::uint8_t stage, double percent) {
    if (!common::progress::is_a_question() && logger()->should_log(spdlog::level::info)) {
      std::lock_guard lock(printed->mu);
      if (stage != printed->stage || percent >= printed->percent + kLineEvery) {
        printed->stage = stage;
        printed->percent = percent;
        logger()->info("progress {} · {:.1f}%", encode::stage_name(stage), percent);
      }
    }
    return !shutdown::requested();
  };
}

void start_stdin_watcher() {
  if (!env_is("PLOVIK_EXIT_ON_STDIN_CLOSE", "1")) return;
  std::thread([] {
    char chunk[64];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    logger()->warn("parent pipe closed — shell exited; stopping worker");
    // A running export stops like a cancel; a saved one still gets its row finished and its
    // history copy, for a while; then nothing of the process's is left in any folder.
    shutdown::request_after_parent_left();
    shutdown::finish_then_leave_nothing_behind();
    common::log::flush_all();
    std::fflush(stdout);
    ::_exit(kExitOk);
  }).detach();
}

}  // namespace framekiln

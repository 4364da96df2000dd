// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The two halves of a plain export of an editor project, each on its own, for
// bench/export-vs-ffmpeg.sh:
//
//   export_parts PROJECT.json render 'cat > /dev/null'
//       the job's frame pump, every frame, into the standard input of `sh -c SINK`, with the
//       pixel format the export would send (NV12 where the GPU packs it);
//   export_parts PROJECT.json encoder OUT.mp4 MIXDOWN.wav
//       writes the project's mixdown and prints the command the export would start for its
//       encoder (H.264 in MP4, default options), one argument per line; its frames come on
//       standard input.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/encode/pump.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/lower/lower.hpp"

namespace {

common::Result<framekiln::Job> job_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(std::string("cannot read ") + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PLOVIK_ASSIGN_OR_RETURN(auto document, framekiln::parse_editor_document(text));
  PLOVIK_ASSIGN_OR_RETURN(const std::string timeline, framekiln::engine_view_json(document));
  PLOVIK_ASSIGN_OR_RETURN(framekiln::Job job, framekiln::Job::new_on(".", timeline, std::nullopt));
  job.resolver.use_audio_originals(document);
  job.load_luts(timeline);
  return job;
}

common::Status render(framekiln::Job& job, const std::string& sink) {
  job.nv12 = job.target.nv12.has_value();  // as an H.264 export sends them
  std::fprintf(stderr, "export_parts: %llu frames as %s\n",
               static_cast<unsigned long long>(job.frame_count),
               job.sends_nv12() ? "NV12" : "RGBA");
  PLOVIK_ASSIGN_OR_RETURN(
      common::Child child,
      common::Command("sh").args({"-c", sink}).set_stdin(common::Stdio::pipe()).spawn());
  std::vector<std::uint64_t> frames(job.frame_count);
  std::iota(frames.begin(), frames.end(), 0);
  std::optional<std::vector<std::uint8_t>> poster;
  PLOVIK_RETURN_IF_ERROR(framekiln::encode::pump_frames(job, child, frames, false, 0, poster, 88.0,
                                                        [](std::uint8_t, double) { return true; }));
  PLOVIK_ASSIGN_OR_RETURN(const auto status, child.wait());
  if (!status.success()) return common::fail("sink: " + status.describe());
  return {};
}

common::Status encoder(framekiln::Job& job, const std::string& out, const std::string& wav) {
  PLOVIK_RETURN_IF_ERROR(framekiln::encode::mixdown(job.engine, job.resolver, wav, 0,
                                                    job.frame_count, job.fps, std::nullopt,
                                                    [](double) { return true; }));
  PLOVIK_ASSIGN_OR_RETURN(auto plain,
                          framekiln::encode::plain_encoder(job, framekiln::Args{},
                                                           framekiln::encode::Format{}, wav, out));
  std::printf("%s\n", plain.command.program().c_str());
  for (const auto& arg : plain.command.arguments()) std::printf("%s\n", arg.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  common::log::init_from_env();
  const std::string mode = argc > 2 ? argv[2] : "";
  if (!((mode == "render" && argc == 4) || (mode == "encoder" && argc == 5))) {
    std::fprintf(stderr,
                 "usage: export_parts PROJECT.json render SINK\n"
                 "       export_parts PROJECT.json encoder OUT.mp4 MIXDOWN.wav\n");
    return 2;
  }
  auto job = job_of(argv[1]);
  if (!job) {
    std::fprintf(stderr, "export_parts: %s\n", job.error().c_str());
    return 1;
  }
  auto done = mode == "render" ? render(*job, argv[3]) : encoder(*job, argv[3], argv[4]);
  if (!done) {
    std::fprintf(stderr, "export_parts: %s\n", done.error().c_str());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}

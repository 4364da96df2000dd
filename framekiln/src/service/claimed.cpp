// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The claimed-export driver.
#include "framekiln/service/claimed.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "framekiln/encode/export.hpp"
#include "framekiln/frames/app.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/frames/resolve.hpp"
#include "framekiln/lower/lower.hpp"
#include "framekiln/service/delivery.hpp"
#include "framekiln/service/progress.hpp"
#include "framekiln/service/shutdown.hpp"

namespace framekiln::claimed {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const auto& logger() {
  static const auto log = common::log::get("framekiln::claimed");
  return log;
}

std::optional<std::uint64_t> non_negative(const Json& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<double> number(const Json& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text(const Json& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The row is confirmed to be this worker's with a bare heartbeat before the file is delivered: a
// claim made ahead must be won, and any claim may have been lost while it rendered (a worker
// paused past its lease). Failed posts are tried again twice; a stale lease (409/410) or a status
// other than "running" is the cancel path.
common::Status confirm_claim(const api::Claim& claim, const Marks& marks, const Timing& timing) {
  for (int attempt = 1;; ++attempt) {
    auto status = claim.lease.progress(std::nullopt, std::nullopt);
    if (status) {
      if (*status == "running") {
        marks.mark("claim_confirmed");
        return {};
      }
      if (claim.ahead) {
        logger()->info("export {}: the claim made ahead was not won (row is {})", claim.id,
                       api::quoted_server_text(*status));
      } else {
        logger()->info("export {}: the row is {} — nothing is saved", claim.id,
                       api::quoted_server_text(*status));
      }
      return common::fail(canceled());
    }
    if (status.error() == kCanceledByUser || attempt == 3) {
      return common::fail(std::move(status).error());
    }
    logger()->warn("export {}: confirming the claim failed ({}), retrying", claim.id,
                   status.error());
    std::this_thread::sleep_for(attempt == 1 ? timing.confirm_first_retry
                                             : timing.confirm_second_retry);
  }
}

}  // namespace

std::string lapse_text(std::chrono::seconds quiet) {
  return fmt::format("{} after nothing moved for {} s", kLeaseLapsed, quiet.count());
}

bool is_lapse(std::string_view error) { return error.starts_with(kLeaseLapsed); }

std::string worker_id() {
  const char* host = std::getenv("HOSTNAME");
  return fmt::format("{}#{}", host != nullptr && common::valid_utf8(host) ? host : "worker",
                     static_cast<long>(::getpid()));
}

Args options_from_params(const Json& params) {
  Args args;
  if (!params.is_object()) return args;
  // Sizes take the low 32 bits, as a plain unsigned conversion does.
  if (auto w = non_negative(params, "width")) args.width = static_cast<std::uint32_t>(*w);
  if (auto h = non_negative(params, "height")) args.height = static_cast<std::uint32_t>(*h);
  args.fps = number(params, "fps");
  args.bitrate = text(params, "bitrate");
  args.codec = text(params, "codec");
  args.container = text(params, "container");
  if (auto p = non_negative(params, "prores_profile")) args.prores_profile = std::to_string(*p);
  args.in_frame = non_negative(params, "in_frame");
  args.out_frame = non_negative(params, "out_frame");
  args.normalize_lufs = number(params, "normalize_lufs");
  args.poster_frame = non_negative(params, "poster_frame");
  return args;
}

namespace {

common::Status run_with_sink(ProgressSink& sink, const Marks& marks, const fs::path& root,
                             const api::Claim& claim, const std::string& worker_id,
                             Clock::time_point start, std::optional<gpu::Ready> spare,
                             const Timing& timing) {
  Json document;
  if (claim.doc) {
    document = *claim.doc;
  } else {
    PLOVIK_ASSIGN_OR_RETURN(document, claim.lease.document());
  }
  marks.mark("doc_ready");

  PLOVIK_ASSIGN_OR_RETURN(const std::string timeline, engine_view_json(document));
  const Args args = options_from_params(claim.params);
  // The encoder probes start now, so their ffmpeg start-ups overlap the GPU's bring-up.
  encode::warm_up_early(args, timeline);
  auto built = Job::new_on(root, timeline, std::move(spare));
  if (!built) return common::fail(std::move(built).error());
  std::optional<Job> job(std::move(*built));
  job->resolver.use_audio_originals(document);
  // Direct-storage media are fetched through URLs the server signs for this export.
  job->resolver.set_lease([lease = claim.lease](const std::string& key, const std::string& method) {
    return lease.sign(key, method);
  });
  job->load_luts(timeline);
  marks.mark("job_ready");

  PLOVIK_ASSIGN_OR_RETURN(const encode::Format format,
                          encode::Format::from_params(args.codec, args.container));
  PLOVIK_ASSIGN_OR_RETURN(TempOutput output, TempOutput::make(claim.id, format.mov ? "mov" : "mp4"));

  // The history copy's upload URL is asked for while the render runs.
  std::optional<PresignThread> presign;
  if (const std::string base_url = app_base_url(); !resolve::direct_storage(base_url)) {
    presign.emplace(PresignThread::start(base_url, claim.project_id,
                                   file_name_of(claim.params, claim.id, format.mov),
                                   content_type_of(format.mov)));
  }

  // Only the cancel text fails the fetch; other failures are retried when the render needs them.
  if (!job->prefetch_sources(sink.fetch_callback())) return common::fail(canceled());
  marks.mark("sources_ready");

  if (auto rendered = encode::export_video(*job, output.file(), args, sink.export_callback());
      !rendered) {
    return common::fail(sink.cancelled() ? canceled() : std::move(rendered).error());
  }
  marks.mark("file_closed");
  job.reset();  // GPU, decoders and the resolver's downloads go now

  std::string base_url = app_base_url();
  // Object storage takes the file only through URLs signed for this lease, and the success report
  // carries it too; a claim made ahead is confirmed first. The local setting confirms every claim
  // right before it saves (delivery does).
  const bool local = !resolve::direct_storage(base_url);
  if (claim.ahead && !local) PLOVIK_RETURN_IF_ERROR(confirm_claim(claim, marks, timing));
  return deliver({.claim = &claim,
                  .output = std::move(output),
                  .mov = format.mov,
                  .base_url = std::move(base_url),
                  .start = start,
                  .worker_id = worker_id,
                  .marks = marks,
                  .upload_progress = sink.upload_callback(),
                  .copy_tick = [&sink] { sink.copy_tick(); },
                  .cancelled = [&sink] { return sink.row_stopped(); },
                  .ending = shutdown::requested,
                  .confirm = local ? std::function<common::Status()>([&claim, &marks, &timing] {
                    return confirm_claim(claim, marks, timing);
                  })
                                   : nullptr,
                  .stop_progress = [&sink] { sink.stop(); },
                  .presign = std::move(presign),
                  .timing = timing});
}

}  // namespace

common::Status run_claimed_export(const fs::path& root, const api::Claim& claim,
                                  const std::string& worker_id, Clock::time_point start,
                                  std::optional<gpu::Ready> spare, const Timing& timing) {
  const Marks marks(claim.id, start);
  ProgressSink sink(claim.lease, marks, claim.live_progress, timing);
  auto ran = run_with_sink(sink, marks, root, claim, worker_id, start, std::move(spare), timing);
  if (!ran && ran.error() == kCanceledByUser) {
    if (const auto quiet = sink.lapsed()) return common::fail(lapse_text(*quiet));
  }
  return ran;
}

common::Status run_claim(const api::Claim& claimed, const fs::path& root,
                         std::optional<gpu::Ready> spare, const Timing& timing) {
  const std::string worker = worker_id();
  const auto start = Clock::now();
  // A SIGTERM now cancels the export instead of ending the process under it; the export's
  // requests hear it too, whatever their server does.
  const shutdown::Running running;
  api::Claim claim = claimed;
  claim.lease = claimed.lease.heeding(shutdown::requested);
  auto ran = run_claimed_export(root, claim, worker, start, std::move(spare), timing);
  if (ran) return ran;
  // The row went back to the queue: it is no longer ours to fail.
  if (is_lapse(ran.error())) return ran;
  if (ran.error() == kCanceledByUser) {
    if (shutdown::requested()) {
      logger()->info("export {}: stopped — the worker is ending", claim.id);
    } else {
      logger()->info("export {}: stopped — the row is no longer ours", claim.id);
    }
    return {};
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (auto recorded = claim.lease.fail(ran.error(), worker, seconds);
      !recorded && recorded.error() == kCanceledByUser && shutdown::requested()) {
    logger()->info("export {}: its failure is not recorded — the worker is ending", claim.id);
  } else if (!recorded && recorded.error() == kCanceledByUser) {
    logger()->info("export {}: the row is no longer ours — its failure is not recorded", claim.id);
  } else if (!recorded) {
    logger()->error("export {}: could not record the failure: {}", claim.id, recorded.error());
  }
  return ran;
}

}  // namespace framekiln::claimed

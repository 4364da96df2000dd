// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The smart path's muxer: writes the delivery file in-process from pieces copied packet for
// packet out of the source files and pieces taken from the encoder's fragmented output while it
// is still being written. Every piece keeps parameter-set ids of its own inside one merged
// decoder configuration; the video track's timestamps are made here; the encoded sound is
// interleaved, the poster added as a cover, and the index moved to the front.
//
//   mux::AssemblyJob job{.pieces = {{scan, 0, 96}, {nullptr, 0, 30}}, .output = "clip.mp4", ...};
//   PLOVIK_RETURN_IF_ERROR(mux::assemble(job, [] { return std::nullopt; }, [] { return true; }));
//
// On the smart path the assembly runs on a thread of its own (run_assembly), which first waits
// for the sound thread. Every failure is a text: "mux: ..." and the bitstream texts make the
// smart path render the whole export instead, "the sound thread failed ..." makes it mix the
// sound itself, "export canceled by user" ends the export.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "framekiln/encode/smart/smart.hpp"
#include "framekiln/frames/av.hpp"

namespace framekiln::mux {

// One stretch of the output's video track, in output order.
struct Piece {
  // The source's display frames [start, end); without a source, frames [start, end) of the
  // encoder's stream, numbered from 0 over all rendered stretches in order.
  std::shared_ptr<const smart::SourceScan> source;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// What one assembly writes. The flags are shared with the smart path, which sets them (only from
// false to true); the assembly reads them.
struct AssemblyJob {
  std::optional<std::uint64_t> audio_end;  // the video's length in 48 kHz sample frames
  std::vector<Piece> pieces;
  std::filesystem::path output;
  std::string container;  // FFmpeg's muxer name: "mp4" or "mov"
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  AVRational frame_rate{30, 1};
  std::optional<std::filesystem::path> encoder_stream;  // fragmented MP4, being written
  std::shared_ptr<std::atomic<bool>> encoder_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::filesystem::path> audio;  // AAC in MP4
  // The sound as the sound thread encodes it; taken instead of `audio` when set.
  std::shared_ptr<encode::AacPackets> audio_packets;
  int width = 0;
  int height = 0;
  bool hevc = false;
  bool cover = false;  // add a cover picture stream
};

// Called once, after every packet is written: the cover's JPEG bytes, or none.
using CoverFn = std::function<std::optional<std::string>()>;
// Asked every 120 video packets: false stops the assembly with "export canceled by user".
using GoOnFn = std::function<bool()>;

// Writes the file of `job` from header to trailer. The inputs are closed when it returns; after
// a failure the partly written output stays for the caller to remove. Errors: "export canceled by
// user", the "mux: ..." texts, "out of VPS ids", "out of SPS ids", "out of PPS ids",
// "no configurations", "avcC: ..." and the bitstream texts.
common::Status assemble(const AssemblyJob& job, const CoverFn& cover, const GoOnFn& go_on);

// The encoder's output as it grows, read through FFmpeg's custom I/O.
struct TailInput {
  const std::atomic<bool>* done = nullptr;    // the encoder has finished writing
  const std::atomic<bool>* cancel = nullptr;  // stop reading
  common::UniqueFd file;
};

// The read function of the custom I/O context: up to `size` bytes into `buffer`, waiting in 1 ms
// steps while the file has nothing more and the encoder is not done. Returns the byte count,
// AVERROR_EOF (nothing left and the done flag was set before the read), AVERROR_EXIT (canceled)
// or AVERROR(EIO).
int tail_read(TailInput& input, std::uint8_t* buffer, int size);

// The sound to interleave: the audio stream of the encoded sound file.
struct AudioInput {
  av::InputFormatPtr input;
  int stream = -1;
  bool finished = false;
  // Packets from the sound thread instead of a file (waits for each; the cancel flag ends it).
  std::shared_ptr<encode::AacPackets> packets;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The next packet of the audio stream; null at its end. Errors: "mux: audio demux: {}", "export
// canceled by user" (packets only).
common::Result<av::PacketPtr> next_audio(AudioInput& audio);

// Writes one packet of the input audio stream (time base `in_time_base`) to the output's stream
// 1, interleaved. With `audio_end` (48 kHz sample frames) a packet starting at or past the end is
// dropped and one reaching past it is shortened. Error: "mux: audio: {}".
common::Status write_audio(AVFormatContext& output, av::PacketPtr packet, AVRational in_time_base,
                           std::optional<std::uint64_t> audio_end);

// The assembly thread's body: waits for the sound thread (1 ms polls), then assembles with a
// cover taken from `cover` (waiting for its one message; a closed channel is no cover) and a
// go-on check that holds while the cancel flag is clear. Sound failures come back as "the sound
// thread failed: {reason}".
common::Status run_assembly(const AssemblyJob& job, std::optional<encode::Sound> sound,
                            common::Receiver<std::optional<std::string>> cover);

}  // namespace framekiln::mux

// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Shared by the smart-render tests: the fixture media, their streams as the worker reads them,
// and ffmpeg's and ffprobe's own reading of them (the oracles).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "framekiln/encode/smart/bitstream.hpp"
#include "framekiln/frames/av.hpp"
#include "framekiln/frames/media_ffmpeg.hpp"
#include "support/command_output.hpp"
#include "support/program_run.hpp"

namespace smart_test {

using framekiln::bitstream::Bytes;

inline std::string fixture(const std::string& name) {
  return std::string(MEDIA_FIXTURES_DIR) + "/" + name;
}

// The best video stream of a file: its configuration record and every packet, in decode order.
struct Stream {
  Bytes extradata;
  std::vector<Bytes> packets;
  bool hevc = false;
};

inline Stream read_stream(const std::string& path) {
  auto input = framekiln::media_ffmpeg::open_local_input(path);
  if (!input) throw std::runtime_error("open " + path + ": " + input.error());
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error(path + ": no video stream");
  const AVCodecParameters& par = *(*input)->streams[index]->codecpar;
  Stream s;
  s.hevc = par.codec_id == AV_CODEC_ID_HEVC;
  s.extradata.assign(par.extradata, par.extradata + par.extradata_size);
  framekiln::av::PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      s.packets.emplace_back(packet->data, packet->data + packet->size);
    }
    av_packet_unref(packet.get());
  }
  return s;
}

// One field as `-bsf:v trace_headers` prints it: bit position within the unescaped NAL unit
// (header included), name, coded bits and value.
struct TraceField {
  std::size_t position = 0;
  std::string name;
  std::string bits;
  std::int64_t value = 0;
};

// One syntax structure of the trace ("Sequence Parameter Set", "Slice Header", ...).
struct TraceSection {
  std::string title;
  std::vector<TraceField> fields;

  const TraceField* find(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  std::int64_t value(const std::string& name) const {
    const TraceField* f = find(name);
    if (f == nullptr) throw std::runtime_error("no field " + name + " in " + title);
    return f->value;
  }
};

// ffmpeg's trace of every parameter set and slice header of a file's video stream.
inline std::vector<TraceSection> trace_headers(const std::string& path) {
  const auto run = framekiln::testing::run_program(
      "ffmpeg", {"-nostdin", "-hide_banner", "-i", path, "-map", "0:v:0", "-c:v", "copy", "-bsf:v",
                 "trace_headers", "-f", "null", "-"});
  if (!run.status.success()) throw std::runtime_error("trace_headers " + path + ": " + run.err);
  std::vector<TraceSection> sections;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    const std::string tag = "[trace_headers @ ";
    if (!line.starts_with(tag)) continue;
    line = line.substr(line.find("] ") + 2);
    std::istringstream words(line);
    TraceField field;
    std::string eq;
    if (words >> field.position >> field.name >> field.bits >> eq >> field.value && eq == "=") {
      if (!sections.empty()) sections.back().fields.push_back(field);
    } else {
      sections.push_back(TraceSection{.title = line, .fields = {}});
    }
  }
  return sections;
}

// Every packet of the first video stream as ffprobe reads it.
struct ProbePacket {
  std::int64_t pts = 0;
  bool key = false;
  std::uint64_t size = 0;
};

inline std::vector<ProbePacket> probe_packets(const std::string& path) {
  auto [out, status] = framekiln::testing::command_output(std::move(
      common::Command("ffprobe").args({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts,flags,size", "-of", "csv=p=0", path})));
  if (!status.success()) throw std::runtime_error("ffprobe " + path);
  std::vector<ProbePacket> packets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "pts,size,flags", in ffprobe's field order.
    std::istringstream fields(line);
    std::string pts, size, flags;
    std::getline(fields, pts, ',');
    std::getline(fields, size, ',');
    std::getline(fields, flags, ',');
    packets.push_back(ProbePacket{.pts = std::stoll(pts),
                                  .key = flags.find('K') != std::string::npos,
                                  .size = std::stoull(size)});
  }
  return packets;
}

// Time base, start and average rate of the first video stream, as ffprobe reads them.
struct ProbeStream {
  double time_base = 0.0;
  std::int64_t start_pts = 0;
  double rate = 0.0;
};

inline double quotient(const std::string& text) {
  const auto slash = text.find('/');
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

inline ProbeStream probe_stream(const std::string& path) {
  auto [out, status] = framekiln::testing::command_output(std::move(common::Command("ffprobe").args(
      {"-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=time_base,start_pts,avg_frame_rate", "-of", "default=nw=1", path})));
  if (!status.success()) throw std::runtime_error("ffprobe " + path);
  ProbeStream s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "time_base") s.time_base = quotient(value);
    if (key == "start_pts") s.start_pts = std::stoll(value);
    if (key == "avg_frame_rate") s.rate = quotient(value);
  }
  return s;
}

// ---- Decoded pictures -------------------------------------------------------------------------

// The `-f framemd5` hash of every frame of the first video stream, in display order.
inline std::vector<std::string> frame_hashes(const std::string& path) {
  auto [out, status] = framekiln::testing::command_output(std::move(common::Command("ffmpeg").args(
      {"-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"})));
  if (!status.success()) throw std::runtime_error("framemd5 " + path);
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// Every frame of the first video stream as packed RGBA of `width` × `height`, converted the way a
// player does.
inline std::vector<std::string> rgba_frames(const std::string& path, std::uint32_t width,
                                            std::uint32_t height) {
  auto [out, status] = framekiln::testing::command_output(std::move(
      common::Command("ffmpeg").args({"-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-f",
                                      "rawvideo", "-pix_fmt", "rgba", "-"})));
  if (!status.success()) throw std::runtime_error("decode " + path);
  const std::size_t size = std::size_t{width} * height * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + size <= out.size(); at += size)
    frames.push_back(out.substr(at, size));
  return frames;
}

// What ffmpeg says while decoding the whole file, stopping at the first error: nothing for a file
// that plays.
inline std::string decode_errors(const std::string& path) {
  const auto run = framekiln::testing::run_program(
      "ffmpeg", {"-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  return run.err + (run.status.success() ? "" : "ffmpeg failed");
}

// ---- Editor documents of fixture media -------------------------------------------------------

// One editor clip of a fixture ("/media/NAME"): source frames [in, out) at timeline frame `at`.
inline std::string clip(const std::string& id, const std::string& file, std::uint64_t in,
                        std::uint64_t out, std::uint64_t at, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "src_url": "/media/)" + file + R"(", "src_in_frame": )" +
         std::to_string(in) + R"(, "src_out_frame": )" + std::to_string(out) +
         R"(, "timeline_start_frame": )" + std::to_string(at) + extra + "}";
}

inline std::string document(const std::vector<std::string>& tracks, double fps = 25,
                            std::uint32_t width = 160, std::uint32_t height = 96) {
  std::string doc = R"({"project": {"schema_version": 1, "fps": )" + std::to_string(fps) +
                    R"(, "width": )" + std::to_string(width) + R"(, "height": )" +
                    std::to_string(height) + R"(, "tracks": [)";
  for (std::size_t i = 0; i < tracks.size(); ++i) doc += (i ? ", " : "") + tracks[i];
  return doc + "]}}";
}

inline std::string track(const std::string& id, const std::vector<std::string>& clips,
                         const std::string& transitions = "[]", const std::string& kind = "Video") {
  std::string t = R"({"id": ")" + id + R"(", "kind": ")" + kind + R"(", "clips": [)";
  for (std::size_t i = 0; i < clips.size(); ++i) t += (i ? ", " : "") + clips[i];
  return t + R"(], "transitions": )" + transitions + "}";
}

}  // namespace smart_test

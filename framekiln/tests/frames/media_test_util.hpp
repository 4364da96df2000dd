// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Helpers of the media tests: run a program and keep its standard output, hash decoded pictures
// the way `ffmpeg -f framemd5` does, and read its output.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

extern char** environ;

namespace media_test {

inline const std::string kFixtures = MEDIA_FIXTURES_DIR;

inline std::string fixture(const std::string& name) { return kFixtures + "/" + name; }

// Runs argv (no shell) and returns its standard output; throws when it does not exit with 0.
inline std::string run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("spawn " + argv[0]);
  }
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
  return out;
}

// MD5 of a picture's planes packed without padding, as ffmpeg's rawvideo + framemd5 hash it.
// Hashed row by row: no packed copy of the picture is made.
inline std::string frame_md5(const AVFrame& f) {
  const auto format = static_cast<AVPixelFormat>(f.format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  int row_bytes[4] = {};
  av_image_fill_linesizes(row_bytes, format, f.width);
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (int plane = 0; plane < 4 && f.data[plane] != nullptr && row_bytes[plane] > 0; ++plane) {
    const bool chroma = (plane == 1 || plane == 2) && desc != nullptr;
    const int rows = chroma ? AV_CEIL_RSHIFT(f.height, desc->log2_chroma_h) : f.height;
    for (int y = 0; y < rows; ++y) {
      av_md5_update(md5, f.data[plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[plane],
                    static_cast<std::size_t>(row_bytes[plane]));
    }
  }
  std::uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// `ffmpeg -f framemd5` of the first video stream, every decoded picture kept: timestamp (in
// frames, the muxer's 1/rate time base) → MD5. `extra` adds output options (e.g. -pix_fmt rgba).
inline std::map<std::uint64_t, std::string> ffmpeg_framemd5(const std::string& path,
                                                             std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",  "error", "-i", path, "-map",
                                   "0:v:0",  "-fps_mode", "passthrough"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", "framemd5", "-"});
  std::map<std::uint64_t, std::string> frames;
  std::istringstream in(run(argv));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, pts, dts, duration, size, hash
    std::vector<std::string> cols;
    std::istringstream l(line);
    std::string col;
    while (std::getline(l, col, ',')) cols.push_back(col.substr(col.find_first_not_of(' ')));
    frames[std::stoull(cols.at(1))] = cols.at(5);
  }
  return frames;
}

// ffmpeg's pictures of the first video stream in the order it decodes them from the start, none
// dropped or repeated, each by its `-f framemd5` hash (the planes as stored).
inline std::vector<std::string> framemd5_in_order(const std::string& path) {
  std::vector<std::string> hashes;
  std::istringstream lines(run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                                "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(' ') + 1));
  }
  return hashes;
}

}  // namespace media_test

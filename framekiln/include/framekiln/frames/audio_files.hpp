// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Where the sound mixdown finds the files of a sound source: its original recording and, as a
// fallback, a playable copy. The job's resolver answers by resolving (and may download); the
// sound thread answers from a map resolved before it started, so it never downloads.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto path, files.original(clip.src_url));
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace framekiln::encode {

class AudioFiles {
 public:
  virtual ~AudioFiles() = default;
  // The local original recording of a source key, or an error text.
  virtual common::Result<std::filesystem::path> original(const std::string& key) = 0;
  // A local playable copy of a source key, or an error text. Asked only after `original`.
  virtual common::Result<std::filesystem::path> copy(const std::string& key) = 0;

 protected:
  AudioFiles() = default;
  AudioFiles(const AudioFiles&) = default;
  AudioFiles(AudioFiles&&) = default;
  AudioFiles& operator=(const AudioFiles&) = default;
  AudioFiles& operator=(AudioFiles&&) = default;
};

}  // namespace framekiln::encode

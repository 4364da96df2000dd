// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support for the encoding tests: FFMPEG_BIN points at a wrapper script of this test process
// that records every call and then behaves as the test says (a shell snippet sourced before it
// hands over to the real ffmpeg). With no snippet it is the real ffmpeg.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/testing/children.hpp"

namespace encode_test {

// The folder of this test process: the wrapper, its call log and the test's files.
const std::filesystem::path& work_dir();

// Makes the wrapper run `snippet` (sh, sourced; FAKE_DIR is the work folder) before the real
// ffmpeg. An `exit` in it ends the call.
void behave(const std::string& snippet);

// Back to the plain wrapper (real ffmpeg), empty call log.
void reset_fake();

// Removes the wrapper program itself (FFMPEG_BIN then names a missing file).
void remove_fake_program();

// The calls since the last reset, one text per call: the arguments joined with spaces.
std::vector<std::string> calls();

// Standard output and exit of a command, its standard error inherited.
std::pair<std::string, common::ExitStatus> output_of(common::Command cmd);

// ffprobe's streams and format of a media file.
nlohmann::json ffprobe(const std::filesystem::path& file);

std::string read_bytes(const std::filesystem::path& file);

// Every test leaves no child behind, running or zombie (grandchildren included).
class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_fake(); }
  void TearDown() override {
    EXPECT_THAT(common::testing::children(), ::testing::IsEmpty());
  }
};

}  // namespace encode_test

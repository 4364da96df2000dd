// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Decoding sound sources and mixing a timeline into the WAV, read back with ffprobe and ffmpeg.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fstream>

#include "encode/sound_test_util.hpp"
#include "framekiln/encode/master.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using framekiln::encode::decode_audio;
using framekiln::encode::mixdown;
using framekiln::encode::ResolvedAudio;
using namespace engine_test;
using namespace sound_test;

const std::string kA = "Audio";

fs::path tone440() { return sine_wav("tone440.wav", 440.0, 2.0); }
fs::path tone1000() { return sine_wav("tone1000.wav", 1000.0, 2.0); }
fs::path camera() {
  return make_media("cam.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=30:duration=3", "-f", "lavfi",
                     "-i", "sine=frequency=300:sample_rate=48000:duration=3", "-c:v", "libx264",
                     "-preset", "ultrafast", "-c:a", "aac", "-ac", "2", "-shortest"});
}
fs::path video_only() {
  return make_media("silent.mp4", {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=30:duration=1",
                                   "-c:v", "libx264", "-preset", "ultrafast"});
}
fs::path garbage() {
  const auto p = work_dir() / "garbage.wav";
  std::ofstream(p) << "this is not a sound file at all";
  return p;
}

// Every key names its own file.
ResolvedAudio files_of(const std::map<std::string, fs::path>& originals) {
  ResolvedAudio files;
  for (const auto& [key, path] : originals) files.files[key] = {.original = path, .copy = path};
  return files;
}

common::Status mix(dwelmor_engine::Engine& engine, framekiln::encode::AudioFiles& files,
                   const fs::path& wav, std::uint64_t start, std::uint64_t end,
                   std::optional<double> target = std::nullopt) {
  return mixdown(engine, files, wav, start, end, 30.0, target, [](double) { return true; });
}

TEST(DecodeAudio, ResamplesToTheMixRateAndFoldsChannelsToStereo) {
  const struct {
    const char* name;
    fs::path file;
    std::uint16_t channels;
    double seconds;
    double hz;
  } cases[] = {
      {"48 kHz float stereo", tone440(), 2, 2.0, 440.0},
      {"44.1 kHz FLAC stereo",
       make_media("tone.flac",
                  {"-f", "lavfi", "-i",
                   "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=1", "-c:a", "flac"}),
       2, 1.0, 440.0},
      {"22.05 kHz mono stays mono",
       make_media("mono.wav", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=22050:d=1"}), 1,
       1.0, 440.0},
      // Only the centre sounds: dropping all but the first two channels would lose it.
      {"5.1 with the voice in the centre",
       make_media("centre.wav",
                  {"-f", "lavfi", "-i", "aevalsrc=0|0|0.5*sin(2*PI*440*t)|0|0|0:s=48000:d=1:c=5.1",
                   "-c:a", "pcm_f32le"}),
       2, 1.0, 440.0},
      {"AAC beside a video stream", camera(), 2, 3.0, 300.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_audio(c.file.string());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    const auto& sound = **got;
    EXPECT_EQ(sound.rate, 48000u);
    EXPECT_EQ(sound.channels, c.channels);
    const double frames = static_cast<double>(sound.samples.size()) / c.channels;
    EXPECT_NEAR(frames, c.seconds * 48000, 2048);
    // The tone is there, in every output channel.
    std::vector<float> stereo;
    for (std::size_t i = 0; i + c.channels <= sound.samples.size(); i += c.channels) {
      stereo.push_back(sound.samples[i]);
      stereo.push_back(sound.samples[i + c.channels - 1]);
    }
    EXPECT_GT(tone(stereo, 4800, 28800, c.hz), 0.05);
  }
}

TEST(DecodeAudio, KeepsAFloatSourceAtTheMixRateExact) {
  auto got = decode_audio(tone440().string());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->samples, decode_with_ffmpeg(tone440()));
}

TEST(DecodeAudio, NoSoundStreamIsNoSoundAndBadFilesAreErrors) {
  auto none = decode_audio(video_only().string());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  const auto missing = (work_dir() / "missing.wav").string();
  auto gone = decode_audio(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "open " + missing + ": No such file or directory");

  auto junk = decode_audio(garbage().string());
  ASSERT_FALSE(junk.has_value());
  EXPECT_THAT(junk.error(), ::testing::StartsWith("open " + garbage().string() + ": "));

  // A playlist that names a real sound file is not followed.
  const auto playlist = work_dir() / "list.wav";
  std::ofstream(playlist) << "#EXTM3U\n#EXTINF:2,\nfile://" << tone440().string() << "\n";
  auto followed = decode_audio(playlist.string());
  ASSERT_FALSE(followed.has_value());
  EXPECT_THAT(followed.error(), ::testing::StartsWith("open " + playlist.string() + ": "));
}

TEST(DecodeAudio, StopsWhenAsked) {
  const std::atomic<bool> stop{true};
  auto got = decode_audio(tone440().string(), stop);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "export canceled by user");
}

// The 2 s tone as FLAC whose stream header claims three hours (its total sample count patched).
fs::path tone_claiming_hours() {
  const auto flac = make_media("tone440.flac", {"-i", tone440().string(), "-c:a", "flac"});
  const auto path = work_dir() / "claims_hours.flac";
  std::string bytes = read_bytes(flac);
  // "fLaC", the block header, then 10 bytes of STREAMINFO before the 64 bits whose low 36 are
  // the total sample count.
  constexpr std::size_t kAt = 18;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | static_cast<std::uint8_t>(bytes[kAt + i]);
  bits = (bits & ~((std::uint64_t{1} << 36) - 1)) | std::uint64_t{48000} * 3600 * 3;
  for (std::size_t i = 0; i < 8; ++i) bytes[kAt + i] = static_cast<char>(bits >> (56 - 8 * i));
  std::ofstream(path, std::ios::binary) << bytes;
  EXPECT_EQ(probe_stream(path).value("duration", ""), "10800.000000");
  return path;
}

// Sound plays at its timestamps, whatever the container: two recordings of three seconds
// joined byte for byte (as a transport stream recorded across a dropout, or sent twice), the
// second with a beep one second in. A gap between them is silence, a packet or two of the
// second that the first already played is dropped, and timestamps that start over (back by
// more than that, or far away) go on where the sound is, in the order it was recorded.
TEST(DecodeAudio, SoundIsPlacedByItsTimestamps) {
  const struct {
    const char* name;
    double second_at;  // where the second recording's timestamps begin
    double beep_at;    // where the beep plays, from the first sample
    double first_at = 0.0;  // where the first recording's timestamps begin
    int first_seconds = 3;  // how long the first recording is
  } cases[] = {
      {"back to back", 3.0, 4.0},
      {"a dropout of 0.7 s between", 3.7, 4.7},
      // As long as the pictures are held over a lost stretch, the sound is silent over it.
      {"a dropout of 70 s between", 83.0, 84.0, 0.0, 13},
      // An mp2 packet holds 1152 samples.
      {"two packets sent twice", 3.0 - 2 * 1152 / 48000.0, 4.0 - 2 * 1152 / 48000.0},
      {"timestamps that start over 0.5 s back", 2.5, 4.0},
      {"timestamps that start over 10 s back", 3.0, 4.0, 10.0},
      {"timestamps that start over an hour later", 3603.0, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("joined-{}-{}-{}", static_cast<int>(c.first_at * 1000),
                                         static_cast<int>(c.second_at * 1000), c.first_seconds);
    const auto first = make_media(
        name + "-a.ts",
        {"-f", "lavfi", "-i",
         fmt::format("sine=frequency=1000:sample_rate=48000:d={}", c.first_seconds), "-af",
         "volume=0", "-c:a", "mp2", "-output_ts_offset", std::to_string(c.first_at)});
    const auto second = make_media(
        name + "-b.ts",
        {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:d=3", "-af",
         "volume=enable='lt(t,1)':volume=0", "-c:a", "mp2", "-output_ts_offset",
         std::to_string(c.second_at)});
    const auto joined = work_dir() / (name + ".ts");
    std::ofstream(joined, std::ios::binary) << read_bytes(first) << read_bytes(second);

    auto sound = decode_audio(joined.string());
    ASSERT_TRUE(sound && *sound) << (sound ? "no sound" : sound.error());
    const auto& samples = (*sound)->samples;
    const std::size_t channels = (*sound)->channels;
    std::size_t onset = 0;
    while (onset < samples.size() && std::abs(samples[onset]) < 0.05f) ++onset;
    ASSERT_LT(onset, samples.size());
    // Within the codec's own delay.
    EXPECT_NEAR(static_cast<double>(onset / channels) / 48000.0, c.beep_at, 0.02);
  }
}

TEST(DecodeAudio, KeepsNoMoreThanAskedOfALongerSourceOrOneThatClaimsToBe) {
  const std::atomic<bool> go_on{false};
  const struct {
    fs::path file;
    fs::path whole;  // the same sound, read to its end
  } cases[] = {
      {tone440(), tone440()},
      {tone_claiming_hours(), work_dir() / "tone440.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto whole = decode_audio(c.whole.string());
    ASSERT_TRUE(whole && *whole);
    auto got = decode_audio(c.file.string(), go_on, 24000);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    const auto& samples = (*got)->samples;
    EXPECT_EQ(samples, std::vector<float>((*whole)->samples.begin(),
                                          (*whole)->samples.begin() + 2 * 24000));
    // Room for what was asked and a second more, not for what the header claims.
    EXPECT_LE(samples.capacity(), 2u * (24000 + 48000));
  }
}

TEST(ResolvedAudio, AnswersFromItsMapOnly) {
  ResolvedAudio files;
  files.files["a"] = {.original = fs::path("/m/a.wav"), .copy = std::nullopt};
  EXPECT_EQ(files.original("a").value(), fs::path("/m/a.wav"));
  EXPECT_EQ(files.copy("a").error(), "a: no local copy to fall back on");
  EXPECT_EQ(files.original("b").error(), "b: not resolved");
  EXPECT_EQ(files.copy("b").error(), "b: no local copy to fall back on");
}

TEST(MixSpan, CoversTheRangeToTheSampleUpToTheWavLimit) {
  const struct {
    std::uint64_t start, end;
    double fps;
    std::optional<framekiln::encode::MixSpan> want;
  } cases[] = {
      {0, 90, 30.0, framekiln::encode::MixSpan{144000, 0}},
      {15, 90, 30.0, framekiln::encode::MixSpan{120000, 24000}},
      {1, 2, 29.97, framekiln::encode::MixSpan{1602, 1602}},  // 1601.6 up; start 1601.6 rounded
      {0, 216000, 30.0, framekiln::encode::MixSpan{345600000, 0}},  // 2 hours: 2 764 800 000 bytes
      {0, 345600, 30.0, std::nullopt},                              // 3.2 hours
      {0, 30, 0.0, std::nullopt},
      {5, 5, 30.0, framekiln::encode::MixSpan{0, 8000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " @ " << c.fps);
    auto got = framekiln::encode::mix_span(c.start, c.end, c.fps);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "mixdown exceeds the WAV 4 GB limit");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frames, c.want->frames);
    EXPECT_EQ(got->start_sample, c.want->start_sample);
  }
}

// Two sound clips with a cross-dissolve on one track, and the sound of a camera clip on an
// embedded-audio track after a pause: 0-30 tone 440, 30-60 tone 1000 (dissolve 25-35), 60-66
// nothing, 66-90 the camera's 300 Hz.
std::string three_part_document() {
  return sound_doc({
      track("a1", kA,
            {clip("a", 0, 0, 30, "", "tone440.wav"), clip("b", 30, 15, 45, "", "tone1000.wav")},
            {transition("a", 10)}),
      track("cam::ea", kA, {clip("cam::ea", 66, 0, 24, "", "cam.mp4")}),
  });
}

ResolvedAudio three_part_files() {
  return files_of(
      {{"tone440.wav", tone440()}, {"tone1000.wav", tone1000()}, {"cam.mp4", camera()}});
}

TEST(Mixdown, WritesTheStatedLayoutExactlyAsLongAsTheRange) {
  auto engine = engine_for(three_part_document());
  auto files = three_part_files();
  const auto wav = work_dir() / "three.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, wav, 0, 90).has_value());

  const auto stream = probe_stream(wav);
  EXPECT_EQ(stream.value("codec_name", ""), "pcm_f32le");
  EXPECT_EQ(stream.value("sample_rate", ""), "48000");
  EXPECT_EQ(stream.value("channels", 0), 2);
  EXPECT_EQ(stream.value("bits_per_sample", 0), 32);
  EXPECT_EQ(stream.value("duration_ts", 0), 144000);

  const std::string bytes = read_bytes(wav);
  ASSERT_EQ(bytes.size(), 44u + 144000 * 8);
  // The header, field by field: RIFF size, format 3 (float), 2 channels, 48000 Hz, 384000 bytes
  // a second, 8 bytes a frame, 32 bits, data size.
  const std::string header =
      std::string("RIFF") + std::string("\x24\x94\x11\x00", 4) + "WAVEfmt " +
      std::string(
          "\x10\x00\x00\x00\x03\x00\x02\x00\x80\xbb\x00\x00\x00\xdc\x05\x00\x08\x00\x20\x00", 20) +
      "data" + std::string("\x00\x94\x11\x00", 4);
  EXPECT_EQ(bytes.substr(0, 44), header);
  // An independent reader sees the same samples.
  EXPECT_EQ(decode_with_ffmpeg(wav), wav_samples(wav));
}

TEST(Mixdown, PlacesEveryClipOnItsSamples) {
  auto engine = engine_for(three_part_document());
  auto files = three_part_files();
  const auto wav = work_dir() / "parts.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, wav, 0, 90).has_value());
  const auto s = decode_with_ffmpeg(wav);
  ASSERT_EQ(s.size(), 2u * 144000);

  // Before the dissolve only clip a, after it only clip b, inside it both.
  EXPECT_GT(tone(s, 0, 38400, 440), 0.3);
  EXPECT_LT(tone(s, 0, 38400, 1000), 0.01);
  EXPECT_GT(tone(s, 40000, 56000, 440), 0.05);
  EXPECT_GT(tone(s, 40000, 56000, 1000), 0.05);
  EXPECT_LT(tone(s, 56000, 96000, 440), 0.01);
  EXPECT_GT(tone(s, 56000, 96000, 1000), 0.3);
  // b ends on frame 60 exactly, the camera's sound starts on frame 66 exactly.
  EXPECT_GT(peak_between(s, 95900, 96000), 0.3);
  EXPECT_EQ(peak_between(s, 96000, 105600), 0.0f);
  EXPECT_EQ(peak_between(s, 96000, 105600, 1), 0.0f);
  EXPECT_GT(peak_between(s, 105600, 106600), 0.01);
  EXPECT_GT(tone(s, 110400, 144000, 300), 0.05);
  EXPECT_LT(tone(s, 110400, 144000, 440), 0.01);
  EXPECT_GT(peak_between(s, 143000, 144000), 0.05);
}

TEST(Mixdown, ARangeThatStartsLaterBeginsOnItsFirstSample) {
  auto engine = engine_for(three_part_document());
  auto files = three_part_files();
  const auto whole = work_dir() / "whole.mixdown.wav";
  const auto part = work_dir() / "part.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, whole, 0, 90).has_value());
  ASSERT_TRUE(mix(*engine, files, part, 45, 75).has_value());
  const auto w = wav_samples(whole);
  const auto p = wav_samples(part);
  ASSERT_EQ(p.size(), 2u * 48000);
  EXPECT_EQ(p, std::vector<float>(w.begin() + 2 * 72000, w.begin() + 2 * 120000));
}

TEST(Mixdown, ATimelineWithoutSoundGivesSilenceOfTheFullLength) {
  auto engine = engine_for(doc({track("v", "Video", {clip("pic", 0, 0, 45)})}));
  ResolvedAudio files;
  const auto wav = work_dir() / "quiet.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, wav, 0, 45).has_value());
  const auto s = wav_samples(wav);
  EXPECT_EQ(s, std::vector<float>(2 * 72000, 0.0f));
  EXPECT_EQ(probe_stream(wav).value("duration_ts", 0), 72000);
}

TEST(Mixdown, ClipsOfOneSourceHoldOneDecodedCopy) {
  auto engine = engine_for(sound_doc(
      {track("a1", kA,
             {clip("x", 0, 0, 15, "", "tone440.wav"), clip("y", 30, 30, 45, "", "tone440.wav")})}));
  auto files = files_of({{"tone440.wav", tone440()}});
  const auto wav = work_dir() / "shared.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, wav, 0, 45).has_value());
  const auto& stores = engine->audio_stores;
  ASSERT_TRUE(stores[0] && stores[1]);
  EXPECT_EQ(stores[0]->pcm().data(), stores[1]->pcm().data());
  EXPECT_EQ(stores[0]->whole_frames(), 96000u);
  const auto s = wav_samples(wav);
  EXPECT_GT(tone(s, 0, 24000, 440), 0.3);
  EXPECT_EQ(peak_between(s, 24000, 48000), 0.0f);
  EXPECT_GT(tone(s, 48000, 72000, 440), 0.3);
}

// The source of the kinds below, 48 kHz stereo: a second of silence, then a second of 1 kHz.
const std::string kBeepAtOne = "aevalsrc=if(gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)|"
                               "if(gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0):s=48000:d=2";

fs::path beep_wav() {
  return make_media("beep.wav", {"-f", "lavfi", "-i", kBeepAtOne, "-c:a", "pcm_s16le"});
}

// The same sound as a raw DSD file (DSD64, stereo), which ffmpeg cannot write: a second-order
// sigma-delta modulator, bits stored least significant first in blocks of 4096 bytes a channel.
fs::path beep_dsf() {
  const auto path = work_dir() / "beep.dsf";
  if (fs::exists(path)) return path;
  constexpr std::uint32_t kRate = 2822400, kBlock = 4096;
  constexpr std::uint64_t kSamples = 2ull * kRate;
  const std::uint64_t bytes = (kSamples / 8 + kBlock - 1) / kBlock * kBlock;  // a channel
  std::vector<std::uint8_t> bits(bytes, 0x69);  // the idle pattern
  double i1 = 0.0, i2 = 0.0, y = 1.0;
  for (std::uint64_t n = 0; n < kSamples; ++n) {
    const double t = static_cast<double>(n) / kRate;
    const double x = t >= 1.0 ? 0.5 * std::sin(2.0 * M_PI * 1000.0 * t) : 0.0;
    i1 += x - y;
    i2 += i1 - y;
    y = i2 >= 0.0 ? 1.0 : -1.0;
    if (n % 8 == 0) bits[n / 8] = 0;
    if (y > 0) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
  }
  std::string out;
  const auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  out += "DSD ", u64(28), u64(28 + 52 + 12 + 2 * bytes), u64(0);
  out += "fmt ", u64(52), u32(1), u32(0), u32(2), u32(2), u32(kRate), u32(1), u64(kSamples),
      u32(kBlock), u32(0);
  out += "data", u64(12 + 2 * bytes);
  for (std::uint64_t at = 0; at < bytes; at += kBlock) {
    for (int ch = 0; ch < 2; ++ch) out.append(reinterpret_cast<const char*>(&bits[at]), kBlock);
  }
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// Sound files as recorders, rippers and older phones leave them, each cut from 0.5 s and placed
// at 1 s: the beep is heard from 1.5 s (within a frame) to the clip's end at 2.5 s.
TEST(Mixdown, SoundFilesOfEveryCommonKindAreMixedInPlace) {
  const auto made = [](const std::string& name, std::vector<std::string> codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", kBeepAtOne};
    args.insert(args.end(), codec.begin(), codec.end());
    return make_media(name, args);
  };
  const auto mpc = [] {
    const auto path = work_dir() / "beep.mpc";
    if (!fs::exists(path)) {
      EXPECT_TRUE(run("mpcenc", {"--silent", "--overwrite", beep_wav().string(), path.string()})
                      .second);
    }
    return path;
  };
  const struct {
    const char* name;
    std::function<fs::path()> file;
  } cases[] = {
      {"raw AC-3", [&] { return made("beep.ac3", {"-c:a", "ac3"}); }},
      {"raw E-AC-3", [&] { return made("beep.eac3", {"-c:a", "eac3"}); }},
      {"raw DTS", [&] { return made("beep.dts", {"-c:a", "dca", "-strict", "-2"}); }},
      {"WavPack", [&] { return made("beep.wv", {"-c:a", "wavpack"}); }},
      {"TTA", [&] { return made("beep.tta", {"-c:a", "tta"}); }},
      {"Sun AU", [&] { return made("beep.au", {"-c:a", "pcm_s16be"}); }},
      {"raw TrueHD", [&] { return made("beep.thd", {"-c:a", "truehd", "-strict", "-2"}); }},
      {"raw MLP", [&] { return made("beep.mlp", {"-c:a", "mlp", "-strict", "-2"}); }},
      {"Musepack", mpc},
      {"DSD (.dsf)", beep_dsf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.file();
    const std::string key = file.filename().string();
    auto engine = engine_for(sound_doc({track("a1", kA, {clip("x", 30, 15, 60, "", key)})}));
    auto files = files_of({{key, file}});
    const auto wav = work_dir() / "kind.mixdown.wav";
    if (auto mixed = mix(*engine, files, wav, 0, 90); !mixed) {
      ADD_FAILURE() << mixed.error();
      continue;
    }
    const auto s = wav_samples(wav);
    ASSERT_EQ(s.size(), 2u * 144000);
    EXPECT_LT(peak_between(s, 0, 72000 - 1600), 0.05f);
    EXPECT_GT(peak_between(s, 72000 - 1600, 72000 + 1600), 0.3f);
    EXPECT_GT(tone(s, 72000 + 1600, 120000 - 1600, 1000.0), 0.3);
    EXPECT_GT(peak_between(s, 120000 - 1600, 120000), 0.3f);
    EXPECT_LT(peak_between(s, 120000 + 1600, 144000), 0.05f);
  }
}

// A file that names other files is still refused, and the refusal says what kind it is.
TEST(DecodeAudio, AFileOfAKindNotReadSaysWhichKindItIs) {
  const struct {
    const char* name;
    std::string text;
    std::string kind;
  } cases[] = {
      {"list.wav",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" + tone440().string() +
           "\n#EXT-X-ENDLIST\n",
       "hls (Apple HTTP Live Streaming)"},
      {"joined.flac", "ffconcat version 1.0\nfile '" + tone440().filename().string() + "'\n",
       "concat (Virtual concatenation script)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = work_dir() / c.name;
    std::ofstream(path) << c.text;
    auto got = decode_audio(path.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "open " + path.string() + ": files of kind " + c.kind + " are not read");
  }
}

// A long source under a short clip is decoded only as far as the clip can hear it (its out point,
// or further at a higher speed, and two seconds of room), not to its end.
TEST(Mixdown, DecodesASourceOnlyAsFarAsTheTimelineHearsIt) {
  const auto long_tone = sine_wav("tone20s.wav", 440.0, 20.0);
  const struct {
    const char* name;
    std::string clip;
    double seconds;  // of the source that the clip plays
  } cases[] = {
      {"the first second", clip("x", 0, 0, 30, "", "tone20s.wav"), 1.0},
      {"a second from 3 s on", clip("x", 0, 90, 120, "", "tone20s.wav"), 4.0},
      {"a second at double speed", clip("x", 0, 0, 60, ",\"speed\":2", "tone20s.wav"), 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_for(sound_doc({track("a1", kA, {c.clip})}));
    auto files = files_of({{"tone20s.wav", long_tone}});
    const auto wav = work_dir() / "long.mixdown.wav";
    ASSERT_TRUE(mix(*engine, files, wav, 0, 30).has_value());
    const auto& store = engine->audio_stores.at(0);
    ASSERT_TRUE(store);
    EXPECT_GE(store->whole_frames(), c.seconds * 48000);
    EXPECT_LE(store->whole_frames(), (c.seconds + 4.0 + 0.1) * 48000);
    EXPECT_GT(tone(wav_samples(wav), 0, 48000, 440), 0.3);
  }
}

// A short export of a long clip decodes only what the export can hear (its end and two seconds
// of room), and sounds exactly as the same stretch of a longer export does.
TEST(Mixdown, AShortExportOfALongClipDecodesOnlyWhatItHears) {
  const auto long_tone = sine_wav("tone20s.wav", 440.0, 20.0);
  const std::string doc = sound_doc({track("a1", kA, {clip("x", 0, 0, 600, "", "tone20s.wav")})});
  auto files = files_of({{"tone20s.wav", long_tone}});
  auto engine = engine_for(doc);
  const auto short_wav = work_dir() / "short.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, short_wav, 0, 5).has_value());
  ASSERT_TRUE(engine->audio_stores.at(0));
  EXPECT_LE(engine->audio_stores.at(0)->whole_frames(), (5.0 / 30.0 + 2.0 + 0.1) * 48000);

  auto longer = engine_for(doc);
  const auto long_wav = work_dir() / "longer.mixdown.wav";
  ASSERT_TRUE(mix(*longer, files, long_wav, 0, 90).has_value());
  const auto a = wav_samples(short_wav);
  const auto b = wav_samples(long_wav);
  ASSERT_EQ(a.size(), 2u * 8000);
  ASSERT_GE(b.size(), a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST(Mixdown, FallsBackToThePlayableCopy) {
  framekiln::testing::LogCapture log("framekiln::encode");
  auto engine = engine_for(sound_doc({track("a1", kA, {clip("c", 0, 0, 30, "", "/api/media/k")})}));
  const auto wav = work_dir() / "copy.mixdown.wav";

  // The original has no sound in it: the copy is mixed.
  ResolvedAudio silent;
  silent.files["/api/media/k"] = {.original = video_only(), .copy = tone440()};
  ASSERT_TRUE(mix(*engine, silent, wav, 0, 30).has_value());
  EXPECT_GT(tone(wav_samples(wav), 0, 48000, 440), 0.3);
  EXPECT_TRUE(log.contains(
      "warning audio original for /api/media/k has no sound in it — mixing the playable copy"));

  // The original does not decode: the copy is mixed.
  ResolvedAudio broken;
  broken.files["/api/media/k"] = {.original = garbage(), .copy = tone440()};
  ASSERT_TRUE(mix(*engine, broken, wav, 0, 30).has_value());
  EXPECT_GT(tone(wav_samples(wav), 0, 48000, 440), 0.3);
  EXPECT_TRUE(log.contains("warning audio original for /api/media/k won't decode (open " +
                           garbage().string() + ": "));
}

TEST(Mixdown, FailsOrGoesSilentWhenThereIsNothingElseToTry) {
  framekiln::testing::LogCapture log("framekiln::encode");
  auto engine = engine_for(sound_doc({track(
      "a1", kA, {clip("x", 0, 0, 10, "", "pic.mp4"), clip("y", 10, 0, 10, "", "bad.wav")})}));
  const auto wav = work_dir() / "nothing.mixdown.wav";

  auto bad = files_of({{"pic.mp4", video_only()}, {"bad.wav", garbage()}});
  auto failed = mix(*engine, bad, wav, 0, 20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(),
              ::testing::StartsWith("audio clip 1 (bad.wav): open " + garbage().string() + ": "));

  // A source without sound is left silent, with a warning per clip.
  auto soundless = files_of({{"pic.mp4", video_only()}, {"bad.wav", video_only()}});
  ASSERT_TRUE(mix(*engine, soundless, wav, 0, 20).has_value());
  EXPECT_EQ(wav_samples(wav), std::vector<float>(2 * 32000, 0.0f));
  EXPECT_TRUE(log.contains("warning audio clip 0 (pic.mp4): no audio stream"));
  EXPECT_TRUE(log.contains("warning audio clip 1 (bad.wav): no audio stream"));

  // A key that was never resolved, and a copy that is missing.
  ResolvedAudio none;
  EXPECT_EQ(mix(*engine, none, wav, 0, 20).error(), "pic.mp4: not resolved");
  ResolvedAudio no_copy;
  no_copy.files["pic.mp4"] = {.original = video_only(), .copy = std::nullopt};
  no_copy.files["bad.wav"] = {.original = tone440(), .copy = std::nullopt};
  EXPECT_EQ(mix(*engine, no_copy, wav, 0, 20).error(), "pic.mp4: no local copy to fall back on");
}

TEST(Mixdown, StopsOnAStopAnswerAndReportsItsProgress) {
  auto engine = engine_for(three_part_document());
  auto files = three_part_files();
  const auto wav = work_dir() / "stopped.mixdown.wav";
  std::vector<double> seen;
  auto stopped = mixdown(*engine, files, wav, 0, 90, 30.0, std::nullopt, [&](double f) {
    seen.push_back(f);
    return f < 0.5;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "export canceled by user");
  EXPECT_FALSE(fs::exists(wav));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 0.5);
  EXPECT_THAT(std::vector<double>(seen.begin(), seen.end() - 1), ::testing::Each(0.0));

  auto unwritable = mix(*engine, files, work_dir() / "no-folder" / "x.wav", 0, 90);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error(), "\"" + (work_dir() / "no-folder" / "x.wav").string() +
                                    "\": No such file or directory (os error 2)");
}

// The mix of a document with a clip played at 1.5 times its speed with its pitch kept, rendered
// block by block after `push` has handed the engine the source.
std::vector<float> stretched_mix(const std::function<void(dwelmor_engine::Engine&)>& push,
                                 std::uint64_t frames) {
  auto engine = engine_for(sound_doc({track(
      "a1", kA, {clip("s", 0, 0, 45, R"(,"speed":1.5,"preserve_pitch":true)", "chirp.wav")})}));
  engine->sample_rate = 48000;
  push(*engine);
  std::vector<float> out;
  for (std::uint64_t t = 0; t < frames; t += 4096) {
    engine->render_audio(t, std::min<std::uint64_t>(4096, frames - t));
    out.insert(out.end(), engine->mix.begin(), engine->mix.end());
  }
  return out;
}

TEST(Mixdown, AStretchedClipSoundsAsIfItsWholeSourceCameFirst) {
  const auto chirp = make_media(
      "chirp.wav", {"-f", "lavfi", "-i",
                    "aevalsrc=0.4*sin(2*PI*(200+400*t)*t)|0.3*sin(2*PI*(300+200*t)*t):s=48000:d=2",
                    "-c:a", "pcm_f32le"});
  auto engine = engine_for(sound_doc({track(
      "a1", kA, {clip("s", 0, 0, 45, R"(,"speed":1.5,"preserve_pitch":true)", "chirp.wav")})}));
  auto files = files_of({{"chirp.wav", chirp}});
  const auto wav = work_dir() / "stretch.mixdown.wav";
  ASSERT_TRUE(mix(*engine, files, wav, 0, 30).has_value());
  const auto mixed = wav_samples(wav);
  ASSERT_EQ(mixed.size(), 2u * 48000);

  auto decoded = decode_audio(chirp.string());
  ASSERT_TRUE(decoded && *decoded);
  const auto& source = (*decoded)->samples;
  const auto whole = stretched_mix(
      [&](dwelmor_engine::Engine& e) {
        ASSERT_TRUE(e.push_audio(0, 48000, 2, source).has_value());
      },
      48000);
  EXPECT_EQ(mixed, whole);

  // What the check guards against: a store handed over in parts is taken as complete early, and
  // the stretched copy made from it differs.
  const auto in_parts = stretched_mix(
      [&](dwelmor_engine::Engine& e) {
        const std::span<const float> all(source);
        ASSERT_TRUE(e.push_audio(0, 48000, 2, all.first(all.size() / 4)).has_value());
        e.render_audio(0, 4096);
        ASSERT_TRUE(e.push_audio(0, 48000, 2, all).has_value());
      },
      48000);
  EXPECT_NE(in_parts, whole);
}

struct Normalised {
  const char* name;
  std::string source;  // aevalsrc expression, the same on both sides
  double target;
  bool limiter;
};

TEST(Mixdown, NormalisesToTheTargetUnderTheCeiling) {
  const Normalised cases[] = {
      // A quiet tone with sharp clicks: raised by about 13 dB, the clicks limited.
      {"quiet with clicks", "0.05*sin(2*PI*220*t)+if(lt(mod(t\\,2)\\,0.0005)\\,0.6\\,0)", -14.0,
       true},
      {"loud, lowered", "0.7*sin(2*PI*330*t)", -23.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framekiln::testing::LogCapture log("framekiln::encode");
    const std::string file = std::string(c.name) + ".wav";
    const auto src = make_media(
        file, {"-f", "lavfi", "-i", "aevalsrc=" + c.source + "|" + c.source + ":s=48000:d=10",
               "-c:a", "pcm_f32le"});
    auto engine = engine_for(sound_doc({track("a1", kA, {clip("n", 0, 0, 300, "", file)})}));
    auto files = files_of({{file, src}});
    const auto wav = work_dir() / ("norm-" + file);
    std::vector<double> seen;
    ASSERT_TRUE(mixdown(*engine, files, wav, 0, 300, 30.0, c.target, [&](double f) {
                  seen.push_back(f);
                  return true;
                }).has_value());
    const auto out = wav_samples(wav);
    ASSERT_EQ(out.size(), 2u * 480000);
    EXPECT_NEAR(*reference_lufs(out), c.target, 0.5);
    EXPECT_LE(peak_of(out), framekiln::master::Limiter::kCeiling);
    EXPECT_EQ(log.contains(", limited to -1 dBTP"), c.limiter);
    // The measuring passes report from 0.5 to 0.8, the writing pass from 0.8 to 1.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

TEST(Mixdown, TooShortToMeasureIsLeftAsItIs) {
  framekiln::testing::LogCapture log("framekiln::encode");
  auto engine = engine_for(sound_doc({track("a1", kA, {clip("a", 0, 0, 30, "", "tone440.wav")})}));
  auto files = files_of({{"tone440.wav", tone440()}});
  const auto plain = work_dir() / "short-plain.wav";
  const auto normalised = work_dir() / "short-norm.wav";
  ASSERT_TRUE(mix(*engine, files, plain, 0, 11).has_value());  // 367 ms
  ASSERT_TRUE(mix(*engine, files, normalised, 0, 11, -14.0).has_value());
  EXPECT_EQ(wav_samples(normalised), wav_samples(plain));
  EXPECT_TRUE(log.contains("warning loudness: too little audio to measure — levels unchanged"));
}

}  // namespace

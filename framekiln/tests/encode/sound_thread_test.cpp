// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The sound thread beside a render on the job's GPU device: its state decision, cancels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dwelmor_engine/engine.hpp"
#include "encode/sound_test_util.hpp"
#include "framekiln/encode/mixdown.hpp"
#include "support/gpu_fixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

namespace fs = std::filesystem;
using framekiln::encode::Sound;
using framekiln::encode::SoundJob;
using namespace engine_test;
using namespace sound_test;
using namespace std::chrono_literals;

// Track kind for the two sound tracks of document(); the picture track passes "Video" itself.
const std::string kA = "Audio";

// A picture track (its frames are never pushed, so the render draws what a missing source
// gives) over two sound tracks.
std::string document() {
  return doc(
      {track("v", "Video", {clip("pic", 0, 0, 90)}),
       track("a1", kA,
             {clip("a", 0, 0, 30, "", "tone440.wav"), clip("b", 30, 15, 45, "", "tone1000.wav")},
             {transition("a", 10)}),
       track("a2", kA, {clip("c", 20, 0, 60, "", "tone300.wav")})});
}

// Maps each file name used in document() to a sine WAV that sine_wav makes once per test program;
// original and copy are the same path. The tones last 2, 2 and 3 seconds.
framekiln::encode::ResolvedAudio files() {
  framekiln::encode::ResolvedAudio f;
  for (const auto& [key, path] :
       {std::pair{"tone440.wav", sine_wav("tone440.wav", 440.0, 2.0)},
        std::pair{"tone1000.wav", sine_wav("tone1000.wav", 1000.0, 2.0)},
        std::pair{"tone300.wav", sine_wav("tone300.wav", 300.0, 3.0, 0.3)}}) {
    f.files[key] = {.original = path, .copy = path};
  }
  return f;
}

class SoundThreadTest : public framekiln::testing::WorkerGpuTest {
 protected:
  // The default end of 90 timeline frames at 30 fps is 3 s, which is 144000 stereo frames at 48
  // kHz. As float32 stereo that is 8 bytes per frame, so the full WAV is 44 + 1152000 bytes; the
  // tests below check against these figures. Each name gets its own WAV and M4A paths in the work
  // folder.
  SoundJob job(const std::string& name, std::uint64_t end = 90) {
    return SoundJob{.wav = work_dir() / (name + ".mixdown.wav"),
                    .m4a = work_dir() / (name + ".audio.m4a"),
                    .timeline_json = document(),
                    .frame_rate = 30.0,
                    .audio = files(),
                    .start = 0,
                    .end = end};
  }

  // The same mix on the calling thread, without a GPU.
  std::vector<float> reference(const std::string& name) {
    // Mixes the same document on an engine with a FakeCompositor over the same range and rate, so
    // the sound thread's WAV can be compared sample for sample. The progress callback always
    // returns true.
    auto engine = engine_for(document());
    auto f = files();
    const auto wav = work_dir() / (name + ".reference.wav");
    auto mixed = framekiln::encode::mixdown(*engine, f, wav, 0, 90, 30.0, std::nullopt,
                                            [](double) { return true; });
    EXPECT_TRUE(mixed.has_value()) << mixed.error();
    return wav_samples(wav);
  }

  static void wait_for(const Sound& sound) {
    while (!sound.finished()) std::this_thread::sleep_for(1ms);
  }
};

// Real GPU rendering on the job's device runs while the sound thread mixes, to show that sharing
// the device does not change the mix.
TEST_F(SoundThreadTest, MixesBesideARender) {
  // The job's own engine renders frames on the device while the sound thread mixes.
  auto compositor = framekiln::gpu::build_compositor(gpu_.device, gpu_.queue);
  ASSERT_TRUE(compositor) << compositor.error();
  dwelmor_engine::Engine render(std::move(compositor).value());
  ASSERT_TRUE(render.load_timeline_json(document()).has_value());
  auto t = target(64, 36);

  Sound sound = framekiln::encode::spawn_audio(job("beside"));
  // The decision is given at once, so the thread does not wait for it (compare the kUndecided case
  // below).
  sound.set_state(Sound::kWavEnough);
  // At least 30 frames are drawn, and drawing goes on until the sound ends. frame % 90 keeps the
  // render time inside the 90-frame timeline.
  for (int frame = 0; frame < 30 || !sound.finished(); ++frame) {
    auto drawn = render.render_at(frame % 90, t.view, 64, 36);
    ASSERT_TRUE(drawn.has_value()) << drawn.error().to_string();
    framekiln::gpu::Gpu::read_pixels(*gpu_.device, *gpu_.queue, t);
  }
  auto done = sound.join();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(wav_samples(work_dir() / "beside.mixdown.wav"), reference("beside"));
  // A Sound can be joined only once; a second join reports an error instead of a result.
  EXPECT_EQ(sound.join().error(), "sound thread already joined");
}

TEST_F(SoundThreadTest, EncodesTheSoundAsAacWhenAsked) {
  Sound sound = framekiln::encode::spawn_audio(job("aac"));
  sound.set_state(Sound::kAlsoAac);
  auto done = sound.join();
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto stream = probe_stream(work_dir() / "aac.audio.m4a");
  EXPECT_EQ(stream.value("codec_name", ""), "aac");
  // 90 frames at 30 fps give 3.0 s of AAC, allowing 50 ms of encoder padding.
  EXPECT_NEAR(std::stod(stream.value("duration", "0")), 3.0, 0.05);
}

TEST_F(SoundThreadTest, EncodesTheSoundAsAacPacketsTakenWhileItEncodes) {
  SoundJob j = job("packets");
  // With a packet queue set, packets are handed over through aac() and no M4A file is written (see
  // the final check).
  j.aac = std::make_shared<framekiln::encode::AacPackets>();
  Sound sound = framekiln::encode::spawn_audio(std::move(j));
  sound.set_state(Sound::kAlsoAac);
  const std::atomic<bool> canceled{false};
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  // parameters() is expected to succeed before the first packet is popped.
  ASSERT_TRUE(sound.aac()->parameters(*parameters, canceled));
  EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(parameters->sample_rate, 48000);
  EXPECT_EQ(parameters->ch_layout.nb_channels, 2);
  EXPECT_GT(parameters->extradata_size, 0);
  avcodec_parameters_free(&parameters);
  // In order, one after another, the encoder's priming first; 3 s of sound in all.
  std::int64_t next = -1024, count = 0;
  // pop returns null when the stream ends, which ends the loop; canceled is never set here.
  while (AVPacket* packet = sound.aac()->pop(canceled)) {
    EXPECT_EQ(packet->pts, next) << "packet " << count;
    next = packet->pts + packet->duration;
    ++count;
    av_packet_free(&packet);
  }
  EXPECT_NEAR(next, 144000, 1024);
  EXPECT_FALSE(sound.aac()->failed());
  auto done = sound.join();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(fs::exists(work_dir() / "packets.audio.m4a"));
}

// run_sound is called directly with kUndecided, so once the WAV is complete the thread waits for a
// decision that never comes.
TEST_F(SoundThreadTest, ACancelWhileWaitingForTheDecisionEndsIt) {
  const SoundJob j = job("undecided");
  std::atomic<std::uint8_t> state{Sound::kUndecided};
  std::atomic<bool> cancel{false};
  common::Status result;
  std::thread runner([&] { result = framekiln::encode::run_sound(j, state, cancel); });
  // The WAV is complete before the thread starts to wait.
  while (!fs::exists(j.wav) || fs::file_size(j.wav) < 44 + 144000 * 8)
    std::this_thread::sleep_for(1ms);
  // The extra 20 ms lets the thread reach its wait before the cancel arrives.
  std::this_thread::sleep_for(20ms);
  cancel = true;
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "export canceled by user");
}

// A resolve error is returned unchanged before any mixing starts, so no WAV exists.
TEST_F(SoundThreadTest, EndsAtOnceWithTheResolveError) {
  SoundJob j = job("unresolved");
  j.resolve_error = "GET /api/media/x: 404";
  std::atomic<std::uint8_t> state{Sound::kWavEnough};
  std::atomic<bool> cancel{false};
  auto result = framekiln::encode::run_sound(j, state, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "GET /api/media/x: 404");
  EXPECT_FALSE(fs::exists(j.wav));
}

TEST_F(SoundThreadTest, ALoadErrorEndsIt) {
  SoundJob j = job("broken");
  // Truncated JSON makes the engine's load fail; its message is passed through with a prefix.
  j.timeline_json = "{";
  std::atomic<std::uint8_t> state{Sound::kWavEnough};
  std::atomic<bool> cancel{false};
  auto result = framekiln::encode::run_sound(j, state, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith("load_timeline: invalid timeline JSON: "));
}

TEST_F(SoundThreadTest, StopsPromptlyOnCancelInTheMiddleOfALongMix) {
  // Twenty minutes of timeline take seconds to mix; the cancel comes soon after the WAV is
  // begun.
  SoundJob j = job("long", 20 * 60 * 30);
  std::atomic<std::uint8_t> state{Sound::kWavEnough};
  std::atomic<bool> cancel{false};
  common::Status result;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    result = framekiln::encode::run_sound(j, state, cancel);
    ended = true;
  });
  while (!fs::exists(j.wav) && !ended) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  cancel = true;
  runner.join();
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "export canceled by user");
  EXPECT_LT(fs::file_size(j.wav), 44u + 20 * 60 * 48000 * 8) << "the mix ran to its end";
  // The cancel latency is recorded in the test report rather than asserted.
  RecordProperty("cancel_ms", std::to_string(took.count()));

  // Dropping the handle cancels the thread and waits for it.
  { Sound dropped = framekiln::encode::spawn_audio(job("dropped", 20 * 60 * 30)); }
  const auto dropped = work_dir() / "dropped.mixdown.wav";
  EXPECT_TRUE(!fs::exists(dropped) || fs::file_size(dropped) < 44u + 20 * 60 * 48000 * 8);
}

}  // namespace

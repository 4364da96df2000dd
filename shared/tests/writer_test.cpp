// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The compact clip writer: the worked example byte for byte, which clip keys are left out or
// written as null, string escapes, and read(write(x)) == x over seeded random clips that use
// every effect kind and every record of the model.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "../src/effect_table.hpp"
#include "../src/title_table.hpp"
#include "doc_fixture.hpp"
#include "dwelmor_shared/project.hpp"

namespace dwelmor_shared {
namespace {

// A clip with one volume effect at a constant 0.5; every field not set keeps its default.
Clip worked_example() {
  Clip c;
  c.id = "clip1";
  c.src_url = "video.mp4";
  c.src_in_frame = 10;
  c.src_out_frame = 70;
  c.timeline_start_frame = 0;
  c.effects.push_back(Effect{VolumeEffect{Property::constant(0.5)}});
  return c;
}

// Even the default clip writes "blend_mode", "grade":null, "speed" and the three flags, while keys
// such as src_fps stay out. A constant property is written as {"static_value":0.5}.
TEST(ClipWriter, WorkedExampleByteForByte) {
  const std::string want =
      R"({"id":"clip1","src_url":"video.mp4","src_in_frame":10,"src_out_frame":70,)"
      R"("timeline_start_frame":0,"blend_mode":"Normal","effects":[{"type":"volume",)"
      R"("volume":{"static_value":0.5}}],"grade":null,"speed":1.0,"adjustment":false,)"
      R"("still":false,"reverse":false})";
  EXPECT_EQ(worked_example().serialize(), want);

  // The append form writes the same bytes after what the buffer holds.
  std::string buf;
  buf.reserve(128);
  // serialize(buf) must append after the "[" already in the buffer rather than replace it.
  buf = "[";
  worked_example().serialize(buf);
  EXPECT_EQ(buf, "[" + want);
}

// Each optional clip key appears only when its value differs from the default, and then at the
// fixed place shown among the always-written keys.
TEST(ClipWriter, OptionalKeysAndTheirConditions) {
  Clip c = worked_example();
  c.effects.clear();
  c.src_in_frac = -0.0;  // counts as 0
  EXPECT_EQ(c.serialize(),
            R"({"id":"clip1","src_url":"video.mp4","src_in_frame":10,"src_out_frame":70,)"
            R"("timeline_start_frame":0,"blend_mode":"Normal","effects":[],"grade":null,)"
            R"("speed":1.0,"adjustment":false,"still":false,"reverse":false})");

  // Every optional field is set at once. preserve_pitch appears once it is set to false, and Grade
  // floats keep their short form, so 1.1f is written as 1.1.
  c.src_fps = 29.97;
  c.rate = 2.0;
  c.timeline_duration_frames = 30;
  c.src_in_frac = 0.25;
  c.blend_mode = BlendMode::SilhouetteAlpha;
  c.grade = Grade{1.1f, 0.9f, 1.0f, -0.2f};
  c.speed = 0.5;
  c.preserve_pitch = false;
  c.speed_ramp = {{0, 1.0}, {12, 2.5}};
  c.adjustment = true;
  c.still = true;
  c.reverse = true;
  c.frame_blend = true;
  c.sequence = SequenceRef{1920, 1080};
  c.group = {"outer", "inner"};
  EXPECT_EQ(
      c.serialize(),
      R"({"id":"clip1","src_url":"video.mp4","src_in_frame":10,"src_out_frame":70,)"
      R"("timeline_start_frame":0,"src_fps":29.97,"rate":2.0,"timeline_duration_frames":30,)"
      R"("src_in_frac":0.25,"blend_mode":"SilhouetteAlpha","effects":[],)"
      R"("grade":{"brightness":1.1,"contrast":0.9,"saturation":1.0,"temperature":-0.2},)"
      R"("speed":0.5,"preserve_pitch":false,"speed_ramp":[{"from_src":0,"speed":1.0},)"
      R"({"from_src":12,"speed":2.5}],"adjustment":true,"still":true,"reverse":true,)"
      R"("frame_blend":true,"sequence":{"width":1920,"height":1080},"group":["outer","inner"]})");

  // Infinity has no JSON number form, so it is written as null.
  c.speed = std::numeric_limits<double>::infinity();
  EXPECT_NE(c.serialize().find(R"("speed":null,)"), std::string::npos);
}

TEST(ClipWriter, StringEscapes) {
  Clip c;
  // Fourteen bytes: a, the control bytes 0x01 and 0x1f, the five with short escapes, quote,
  // backslash, slash, a two-byte sequence and a NUL. The length is passed explicitly so the NUL is
  // kept.
  c.id = std::string("a\x01\b\t\n\f\r\x1f\"\\/\xc3\xa9\0", 14);
  c.src_url = "";
  const std::string text = c.serialize();
  const std::string want = R"({"id":"a\u0001\b\t\n\f\r\u001f\"\\/é\u0000","src_url")";
  EXPECT_EQ(text.substr(0, want.size()), want);
  // Reading back must decode every escape to the same fourteen bytes.
  auto back = testing::read_clip_text(testing::doc_with_clip(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->id, c.id);
}

// ---- Seeded random clips ---------------------------------------------------------------------

// Fills any model value with random content, walking the same field tables as the reader.
class Random {
 public:
  // mt19937_64 with a fixed seed, so a run repeats the same clips under the same standard library.
  explicit Random(std::uint64_t seed) : g_(seed) {}

  // Uniform in [0, n - 1]. n must be at least 1, because at 0 the expression n - 1 wraps to the
  // largest value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(g_);
  }
  bool coin() { return below(2) == 0; }

  // Joins 0 to 5 whole pieces (below(6)), so a count of 0 gives an empty string. The pieces mix
  // plain text, characters the writer must escape, and multi-byte sequences.
  void fill(std::string& v) {
    static constexpr const char* kPieces[] = {"a",
                                              "Z",
                                              " ",
                                              "\"",
                                              "\\",
                                              "/",
                                              "\n",
                                              "\t",
                                              "\x01",
                                              "\x1f",
                                              "\xc3\xa9",
                                              "\xe2\x82\xac",
                                              "\xf0\x9f\x8e\xac",
                                              "clip",
                                              "0"};
    v.clear();
    for (std::uint64_t n = below(6); n > 0; --n) v += kPieces[below(std::size(kPieces))];
  }
  void fill(bool& v) { v = coin(); }
  void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(below(256)); }
  void fill(std::uint32_t& v) { v = static_cast<std::uint32_t>(g_()); }
  // Half the time a small value below 1000; otherwise anywhere in the full 64-bit range.
  void fill(std::uint64_t& v) { v = coin() ? below(1000) : g_(); }
  void fill(std::int64_t& v) {
    const std::int64_t specials[] = {0, -5, 100, INT64_MIN, INT64_MAX};
    v = coin() ? specials[below(5)] : static_cast<std::int64_t>(g_());
  }
  // below(3) picks one of three cases. The first is a special value with a random sign; the
  // specials include the largest double, the smallest normal and the smallest subnormal. The
  // second is an eighth from -125 to 124.875, that is (below(2000) - 1000) / 8. The third is any
  // finite bit pattern.
  void fill(double& v) {
    const double specials[] = {0.0,
                               -0.0,
                               1.0,
                               0.1,
                               1e16,
                               1e-5,
                               1e-7,
                               123456789012345680.0,
                               5e-324,
                               2.2250738585072014e-308,
                               1.7976931348623157e308};
    switch (below(3)) {
      case 0:
        v = specials[below(std::size(specials))] * (coin() ? 1 : -1);
        break;
      case 1:
        v = static_cast<double>(static_cast<std::int64_t>(below(2000)) - 1000) / 8.0;
        break;
      default:
        // Non-finite patterns are redrawn, since the writer turns them into null.
        do {
          v = std::bit_cast<double>(g_());
        } while (!std::isfinite(v));
    }
  }
  void fill(float& v) {
    if (coin()) {
      // Either a quarter from 0 to 24.75 or any finite float bit pattern.
      v = static_cast<float>(below(100)) / 4.0f;
      return;
    }
    do {
      v = std::bit_cast<float>(static_cast<std::uint32_t>(g_()));
    } while (!std::isfinite(v));
  }
  void fill(Interp& v) {
    // The kind is one of the first three InterpKind values. Handles are filled only for Bezier, so
    // other kinds keep the zeroed handles built here.
    v = Interp{static_cast<InterpKind>(below(3)), {}, {}};
    if (v.kind == InterpKind::Bezier) {
      for (double& d : v.in_handle) fill(d);
      for (double& d : v.out_handle) fill(d);
    }
  }
  void fill(Keyframe& v) {
    fill(v.frame);
    fill(v.value);
    fill(v.interp);
  }
  void fill(Property& v) {
    // Half the time a constant; otherwise 0 to 3 keyframes, the empty list included.
    if (coin()) {
      double d;
      fill(d);
      v = Property::constant(d);
      return;
    }
    std::vector<Keyframe> keys(below(4));
    for (Keyframe& k : keys) fill(k);
    v = Property::keyframes(std::move(keys));
  }
  template <detail::DocumentEnum E>
  void fill(E& v) {
    // The cast produces every value from 0 up to one less than the number of names in EnumNames.
    v = static_cast<E>(below(detail::EnumNames<E>::names.size()));
  }
  template <class T, std::size_t N>
  void fill(std::array<T, N>& v) {
    for (T& x : v) fill(x);
  }
  template <class T>
  void fill(std::vector<T>& v) {
    // Lengths run from 0 to 3, but once more than two records are nested, below(1) is always 0.
    // Deep vectors therefore stay empty, which keeps the random clips bounded.
    v.assign(below(depth_ > 2 ? 1 : 4), T{});
    for (T& x : v) fill(x);
  }
  template <class T>
  void fill(std::optional<T>& v) {
    // Half the time empty; otherwise a value-initialised T is emplaced and then filled.
    if (coin()) {
      v.reset();
    } else {
      fill(v.emplace());
    }
  }
  void fill(Effect& v) {
    // A tag drawn uniformly over kEffectTags selects the variant alternative with the same index.
    const std::size_t tag = below(detail::kEffectTags.size());
    fill_alternative(v, tag, std::make_index_sequence<detail::kEffectTags.size()>{});
  }
  template <detail::Record T>
  void fill(T& v) {
    // depth_ counts the records currently being filled, which drives the vector bound above.
    ++depth_;
    // Mostly defaults: the writer's leave-out rules matter most near them.
    std::apply([&](const auto&... f) { ((coin() ? fill(v.*(f.member)) : void()), ...); },
               detail::Schema<T>::fields);
    --depth_;
  }

 private:
  // The fold checks every index. Only the one equal to tag emplaces and fills its alternative; the
  // others yield 0. Since tag is below the alternative count, exactly one alternative is built.
  template <std::size_t... I>
  void fill_alternative(Effect& v, std::size_t tag, std::index_sequence<I...>) {
    ((tag == I ? (fill(v.v.emplace<I>()), 0) : 0), ...);
  }

  std::mt19937_64 g_;
  int depth_ = 0;
};

// Runs 300 rounds. Each round writes 1 to 4 random clips, using the append form, into one video
// track of a document, then reads the whole project back. Each clip and its re-written text must
// match. At the end, every effect kind must have been generated at least once.
TEST(ClipWriter, RandomClipsReadBackEqual) {
  Random rnd(20261213);
  // Counts by variant index, which follows the order of kEffectTags.
  std::vector<std::size_t> kinds_seen(detail::kEffectTags.size());
  for (int round = 0; round < 300; ++round) {
    std::vector<Clip> clips(1 + rnd.below(4));
    std::string doc = R"({"schema_version":1,"fps":30.0,"width":64,"height":36,"tracks":[)";
    doc += R"({"id":"v","kind":"Video","clips":[)";
    for (std::size_t k = 0; k < clips.size(); ++k) {
      Clip& c = clips[k];
      rnd.fill(c);
      // resize keeps the effects that fill(c) drew and adds default ones, for 0 to 7 in total. The
      // loop below redraws and counts every one of them.
      c.effects.resize(rnd.below(8));
      for (Effect& e : c.effects) {
        rnd.fill(e);
        ++kinds_seen[e.v.index()];
      }
      // A comma goes between clips, never before the first.
      if (k > 0) doc += ",";
      c.serialize(doc);
    }
    doc += "]}]}";
    auto p = read_project(doc);
    ASSERT_TRUE(p.has_value()) << "round " << round << ": " << p.error().to_string() << "\n" << doc;
    // Asserted so that the indexing below stays in range.
    ASSERT_EQ(p->tracks[0].clips.size(), clips.size());
    for (std::size_t k = 0; k < clips.size(); ++k) {
      // On a mismatch, both clips are printed in their written form side by side.
      ASSERT_TRUE(p->tracks[0].clips[k] == clips[k]) << "round " << round << " clip " << k << "\n"
                                                     << clips[k].serialize() << "\n"
                                                     << p->tracks[0].clips[k].serialize();
      // Equal clips give equal text.
      EXPECT_EQ(p->tracks[0].clips[k].serialize(), clips[k].serialize());
    }
  }
  for (std::size_t k = 0; k < kinds_seen.size(); ++k) {
    // With the fixed seed, any kind that never came up is reported by its name from kEffectTags.
    EXPECT_GT(kinds_seen[k], 0u) << "kind never generated: " << detail::kEffectTags[k];
  }
}

}  // namespace
}  // namespace dwelmor_shared

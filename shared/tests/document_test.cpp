// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A realistic timeline document, laid out the way people and tools indent JSON: 200 clips on a
// picture track, a title track and a sound track, with effects of every family, node grades,
// titles, speed ramps, a nested sequence and transitions. It must read whole, and an error deep
// inside it must name the right line and column.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "dwelmor_shared/project.hpp"
#include "dwelmor_shared/read.hpp"

namespace dwelmor_shared {
namespace {

// Shorthand for splicing numbers into the JSON text.
std::string n(std::uint64_t v) { return std::to_string(v); }

std::string picture_effects(int k) {
  // Every picture clip starts with a transform whose opacity has a linear and a Bezier keyframe;
  // what follows depends on k.
  std::string e = R"(
          {"type": "transform", "scale": {"static_value": 1.2}, "opacity": {"keyframes": [
            {"frame": 0, "value": 0, "interp": {"kind": "linear"}},
            {"frame": 12, "value": 1, "interp": {"kind": "bezier", "in_handle": [-4, 0], "out_handle": [4, 0]}}
          ]}})";
  // The six groups plus the transform give 16 effect kinds, and k % 6 makes each group appear
  // among the 120 clips.
  switch (k % 6) {
    case 0:
      e += R"(,
          {"type": "crop", "left": {"static_value": 0.1}, "right": {"static_value": 0.1}},
          {"type": "color_grade", "saturation": {"static_value": 1.3}, "temperature": {"static_value": 0.05}})";
      break;
    case 1:
      e += R"(,
          {"type": "grade", "view_key": null, "nodes": [
            {"id": "n1", "label": "Balance", "primaries": {"lift": [0.02, 0, -0.01], "gain": [1.1, 1, 0.95], "contrast": 1.2}},
            {"id": "n2", "input": "parallel", "mix": {"static_value": 0.6},
             "key": {"qualifier": {"hue": {"center": 20, "width": 30}, "sat": {"on": true, "low": 0.2}},
                     "windows": [{"shape": "ellipse", "cx": 0.45, "w": 0.3, "h": 0.5}]},
             "hue_curves": {"hue_sat": [[0, 0.5], [0.1, 0.7], [0.3, 0.5]]}},
            {"id": "n3", "enabled": false, "lut": {"lut_url": "luts/film.cube", "strength": 0.5}}
          ]})";
      break;
    case 2:
      // The LUT is written as a positional array and the vignette puts its type key last, so both
      // forms must read.
      e += R"(,
          ["lut", "luts/teal.cube", {"static_value": 0.8}],
          {"strength": {"static_value": 1}, "type": "vignette"},
          {"type": "tone_curve", "master": [[0, 0.05], [0.5, 0.5], [1, 0.95]]})";
      break;
    case 3:
      e += R"(,
          {"type": "mask", "shape": "rectangle", "w": {"static_value": 0.8}, "feather": {"static_value": 12}, "invert": true},
          {"type": "blur", "radius": {"static_value": 2}},
          {"type": "glow", "intensity": {"static_value": 0.4}})";
      break;
    case 4:
      e += R"(,
          {"type": "magic_mask", "matte_url": "mattes/)" +
           n(k) + R"(.mp4", "matte_frames": 48, "mode": "grade",
           "points": [{"x": 0.5, "y": 0.4, "label": 1, "frame": 0}]},
          {"type": "hsl", "orange_sat": {"static_value": 0.2}, "blue_hue": {"static_value": -10}},
          {"type": "stabilise", "from": 0, "track": [0, 0, 0, 1, 0.001, -0.002, 0.01, 1.01], "zoom": 1.05})";
      break;
    default:
      e += R"(,
          {"type": "chroma_key", "color": [0, 1, 0], "similarity": {"static_value": 0.4}},
          {"type": "film_damage", "amount": {"static_value": 0.3}},
          {"type": "letterbox", "amount": {"static_value": 1}, "aspect": {"static_value": 2.39}})";
  }
  return e;
}

std::string picture_clip(int k) {
  // Each picture clip has a 60-frame source span starting at 3k and sits at timeline frame 48k;
  // every k ending in 9 uses the Screen blend.
  std::string c = R"(
      {
        "id": "v)" +
                  n(k) + R"(",
        "src_url": "media/shot_)" +
                  n(k % 17) + R"(.mp4",
        "src_in_frame": )" +
                  n(k * 3) + R"(,
        "src_out_frame": )" +
                  n(k * 3 + 60) + R"(,
        "timeline_start_frame": )" +
                  n(k * 48) + R"(,
        "src_fps": 23.976,
        "blend_mode": ")" +
                  (k % 10 == 9 ? "Screen" : "Normal") + R"(",
        "grade": {"brightness": 1.05, "contrast": 1, "saturation": 1.1, "temperature": 0},
        "effects": [)" +
                  picture_effects(k) + R"(
        ])";
  // Only the first clip heads a nested sequence, and clips 1 and 2 list v0 as their group.
  if (k == 0)
    c += R"(,
        "sequence": {"width": 1280, "height": 720})";
  if (k == 1 || k == 2)
    c += R"(,
        "group": ["v0"])";
  // For k = 3, 10, 17 and so on, a two-point ramp plays the first 20 of the 60 source frames at
  // speed 1 and the other 40 at 2.5.
  if (k % 7 == 3)
    c += R"(,
        "speed_ramp": [{"from_src": 0, "speed": 1}, {"from_src": 20, "speed": 2.5}])";
  // For k = 5, 16, 27 and so on, the clip plays reversed with frame blending.
  if (k % 11 == 5)
    c += R"(,
        "reverse": true, "frame_blend": true)";
  return c + "\n      }";
}

std::string title_clip(int k) {
  // Titles have an empty source URL and an explicit 90-frame duration and start every 144 frames.
  // The \n in the raw string is a JSON escape, so the content read holds a real newline;
  // background is null and animation_out uses the array form.
  return R"(
      {"id": "t)" +
         n(k) + R"(", "src_url": "", "src_in_frame": 0, "src_out_frame": 90,
       "timeline_start_frame": )" +
         n(k * 144) + R"(, "timeline_duration_frames": 90,
       "effects": [{"type": "transform", "position_y": {"static_value": 380}}],
       "text": {
         "content": "Chapter )" +
         n(k) + R"(\nThe long road",
         "font": "inter-bold", "font_size": 72, "color": [1, 0.95, 0.9, 1],
         "case": "Upper", "align": "Left", "stroke_width": 2, "stroke_color": [0, 0, 0, 0.8],
         "shadow": {"offset": [3, 4], "blur": 6, "color": [0, 0, 0, 0.6]},
         "background": null,
         "animation_in": {"preset": "rise_word", "duration_frames": 15},
         "animation_out": ["fade_char", 10],
         "words": {"starts": [0, 6, 12.5, 20], "style": "karaoke"}
       }})";
}

std::string sound_clip(int k) {
  std::string fx;
  // The four effect groups cover nine sound kinds, and group 2 writes pitch as a positional array.
  switch (k % 4) {
    case 0:
      fx =
          R"({"type": "volume", "volume": {"static_value": 0.8}}, {"type": "eq", "low_db": 3, "high_db": -2})";
      break;
    case 1:
      fx =
          R"({"type": "echo", "delay_frames": 10, "feedback": 0.3}, {"type": "reverb", "room": "hall", "size": 1.5})";
      break;
    case 2:
      fx = R"({"type": "voice_filter", "mode": "radio"}, {"type": "denoise"}, ["pitch", -3])";
      break;
    default:
      fx = R"({"type": "leveler", "amount": {"static_value": 0.7}}, {"type": "deesser"})";
      break;
  }
  // Odd k write preserve_pitch as true, even k as null, and every sound clip has a fractional
  // source start and speed 1.25.
  return R"(
      {"id": "a)" +
         n(k) + R"(", "src_url": "media/voice_)" + n(k) + R"(.wav", "src_in_frame": 0,
       "src_out_frame": 120, "timeline_start_frame": )" +
         n(k * 120) + R"(, "src_in_frac": 0.25,
       "preserve_pitch": )" +
         (k % 2 ? "true" : "null") + R"(, "speed": 1.25,
       "effects": [)" +
         fx + R"(]})";
}

std::string transitions(const char* prefix, int count, int step, const char* kind) {
  std::string t;
  // One transition follows every step-th clip from the first while a later clip exists. With 120
  // clips and step 5 that is k = 0 to 115, 24 transitions; with 40 and step 3 it is k = 0 to 36,
  // 13.
  for (int k = 0; k + 1 < count; k += step) {
    if (!t.empty()) t += ",";
    t +=
        R"(
        {"after_clip_id": ")" +
        std::string(prefix) + n(k) + R"(", "kind": ")" + kind +
        R"(", "duration_frames": 12, "direction": "RightToLeft", "softness": 0.1, "easing": "Smooth"})";
  }
  return t;
}

// 120 picture clips (one of them heading a nested sequence), 40 titles, 40 sound clips.
std::string realistic_document() {
  // Indented over many lines, so positions inside it have line numbers well above 1.
  std::string d = R"({
  "schema_version": 1,
  "fps": 24,
  "width": 1920,
  "height": 1080,
  "tracks": [
    {
      "id": "V1",
      "kind": "Video",
      "clips": [)";
  // A comma goes between clips only, never before the first.
  for (int k = 0; k < 120; ++k) d += (k ? "," : "") + picture_clip(k);
  // The title track gives gain and pan as null; the sound track below gives both as numbers.
  d += R"(
      ],
      "transitions": [)" +
       transitions("v", 120, 5, "CrossDissolve") + R"(
      ]
    },
    {
      "id": "T1", "kind": "Video", "gain": null, "pan": null,
      "clips": [)";
  for (int k = 0; k < 40; ++k) d += (k ? "," : "") + title_clip(k);
  d += R"(
      ]
    },
    {
      "id": "A1", "kind": "Audio", "gain": 0.9, "pan": -0.25,
      "clips": [)";
  for (int k = 0; k < 40; ++k) d += (k ? "," : "") + sound_clip(k);
  d += R"(
      ],
      "transitions": [)" +
       transitions("a", 40, 3, "CrossDissolve") + R"(
      ]
    }
  ]
}
)";
  return d;
}

TEST(RealisticDocument, TwoHundredClipsRead) {
  const std::string doc = realistic_document();
  auto p = read_project(doc);
  // On failure the error's text is printed.
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->tracks.size(), 3u);
  std::size_t clips = 0;
  std::map<std::size_t, std::size_t> kinds;
  for (const Track& t : p->tracks) {
    clips += t.clips.size();
    for (const Clip& c : t.clips) {
      // Effects are counted by variant alternative index, so kinds gets one entry per distinct
      // effect type; titles only add another transform.
      for (const Effect& e : c.effects) ++kinds[e.v.index()];
    }
  }
  EXPECT_EQ(clips, 200u);
  // The 24 and 13 follow from the loop in transitions().
  EXPECT_EQ(p->tracks[0].transitions.size(), 24u);
  EXPECT_EQ(p->tracks[2].transitions.size(), 13u);
  EXPECT_EQ(p->tracks[2].transitions[0].easing, TransitionEasing::Smooth);
  EXPECT_EQ(kinds.size(), 25u);  // 16 picture kinds and 9 sound kinds above

  // Clip 1 takes group 1 of picture_effects, so its second effect is the node grade.
  const Clip& graded = p->tracks[0].clips[1];
  const auto& grade = std::get<GradeEffect>(graded.effects.at(1).v);
  ASSERT_EQ(grade.nodes.size(), 3u);
  EXPECT_EQ(grade.nodes[1].input, NodeInput::Parallel);
  // Only on and low were given for sat, so its other members equal the QualRange defaults, and the
  // absent lum equals a default QualRange.
  EXPECT_EQ(grade.nodes[1].key.qualifier->sat, (QualRange{true, 0.2, 1.0, 0.0, 0.0}));
  EXPECT_EQ(grade.nodes[1].key.qualifier->lum, QualRange{});
  EXPECT_EQ(grade.nodes[1].key.windows.at(0).cx, 0.45);
  EXPECT_EQ(grade.nodes[2].lut->lut_url, "luts/film.cube");
  // The clip grade's saturation is compared as the float 1.1f.
  EXPECT_EQ(graded.grade->saturation, 1.1f);

  EXPECT_EQ(p->tracks[0].clips[0].sequence, (SequenceRef{1280, 720}));
  EXPECT_EQ(p->tracks[0].clips[2].group, std::vector<std::string>{"v0"});

  // Clip 3 is the first with k % 7 == 3, so it holds the two ramp points.
  const Clip& ramped = p->tracks[0].clips[3];
  EXPECT_EQ(ramped.speed_ramp.size(), 2u);
  // Clip 2 takes group 2, whose second effect is the array-form LUT.
  EXPECT_EQ(std::get<LutEffect>(p->tracks[0].clips[2].effects.at(1).v).lut_url, "luts/teal.cube");

  // Title 7's content is "Chapter 7", a newline and the subtitle.
  const Clip& title = p->tracks[1].clips[7];
  ASSERT_TRUE(title.text.has_value());
  EXPECT_EQ(title.text->content, "Chapter 7\nThe long road");
  EXPECT_EQ(title.text->animation_out, (TextAnimation{"fade_char", 10}));
  EXPECT_EQ(title.text->words->style, WordStyle::Karaoke);
  EXPECT_FALSE(title.text->background.has_value());

  // Sound clip 2 takes group 2, so its third effect is the pitch array, and being even it wrote
  // preserve_pitch as null.
  const Clip& voice = p->tracks[2].clips[2];
  EXPECT_EQ(std::get<PitchEffect>(voice.effects.at(2).v).semitones, -3.0);
  EXPECT_FALSE(voice.preserve_pitch.has_value());
  EXPECT_EQ(p->tracks[2].pan, -0.25);
}

// An effect record error on line N: the position is where the effect list's reader stands after
// looking for the list's end, on that line.
TEST(RealisticDocument, ErrorDeepInsideNamesItsLineAndColumn) {
  std::string doc = realistic_document();
  // good includes the effect list's closing bracket, so the first match ends the list of sound
  // clip 2, the first clip with a pitch effect.
  const std::string good = R"(["pitch", -3]])";
  const std::string bad = R"(["pitch", {"static_value": -3}]])";
  std::size_t at = doc.find(good);
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, good.size(), bad);
  const std::size_t stop = at + bad.size();  // just after the list's closing bracket
  // Line and column are counted as the reader reports them: lines from 1, and the column as the
  // bytes between the line's start and stop.
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < stop; ++k) {
    if (doc[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  auto p = read_project(doc);
  ASSERT_FALSE(p.has_value());
  // The map given in place of the semitone number is what fails.
  EXPECT_EQ(p.error().message, "invalid type: map, expected f64");
  EXPECT_EQ(p.error().line, line);
  EXPECT_EQ(p.error().column, stop - line_start);
  // Confirms the error lies far down the document, past its first hundred lines.
  EXPECT_GT(line, 100u);
}

}  // namespace
}  // namespace dwelmor_shared

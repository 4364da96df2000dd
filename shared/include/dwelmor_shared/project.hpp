// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The timeline document: a project of tracks, clips and transitions in timeline frames. Plain
// values that own their strings and lists; member initialisers hold what a missing key stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwelmor_shared/effect.hpp"
#include "dwelmor_shared/title.hpp"

namespace dwelmor_shared {

enum class TrackKind : std::uint8_t { Video = 0, Audio = 1 };

enum class TransitionKind : std::uint8_t {
  CrossDissolve = 0, DipToBlack, Wipe, Slide, Push, Iris, ClockWipe, ZoomPunch,
  AdditiveDissolve, DipToWhite, Flash, BlurDissolve, WhipPan, Spin, ZoomThrough, Glitch,
  LumaFade, LightLeak, Split, Pixelate, Ripple, Diamond, Blinds,
};

enum class TransitionDirection : std::uint8_t { LeftToRight = 0, RightToLeft, TopToBottom, BottomToTop };

enum class TransitionEasing : std::uint8_t { Linear = 0, Smooth = 1 };

// The index is what the layer shader receives.
enum class BlendMode : std::uint8_t {
  Normal = 0, Multiply, Screen, Add, Overlay, SoftLight, HardLight, ColorDodge, ColorBurn,
  Darken, Lighten, Difference, Exclusion, Hue, Saturation, Color, Luminosity, StencilAlpha,
  SilhouetteAlpha,
};

// Names exactly as the document spells them.
std::string_view name(TrackKind v);
std::string_view name(TransitionKind v);
std::string_view name(TransitionDirection v);
std::string_view name(TransitionEasing v);
std::string_view name(BlendMode v);

struct SpeedRampPoint {
  std::uint64_t from_src = 0;  // source offset from src_in_frame where `speed` takes effect
  double speed = 1.0;
  bool operator==(const SpeedRampPoint&) const = default;
};

struct Grade {
  float brightness = 1.0f;
  float contrast = 1.0f;
  float saturation = 1.0f;
  float temperature = 0.0f;
  bool operator==(const Grade&) const = default;
};

struct SequenceRef {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SequenceRef&) const = default;
};

struct Clip {
  std::string id;
  std::string src_url;
  std::uint64_t src_in_frame = 0;
  std::uint64_t src_out_frame = 0;
  std::uint64_t timeline_start_frame = 0;
  std::optional<double> src_fps;
  std::optional<double> rate;
  std::optional<std::uint64_t> timeline_duration_frames;
  double src_in_frac = 0.0;
  BlendMode blend_mode = BlendMode::Normal;
  std::vector<Effect> effects;
  std::optional<Grade> grade;
  double speed = 1.0;
  std::optional<bool> preserve_pitch;
  std::vector<SpeedRampPoint> speed_ramp;
  std::optional<TextContent> text;
  bool adjustment = false;
  bool still = false;
  bool reverse = false;
  bool frame_blend = false;
  std::optional<SequenceRef> sequence;
  std::vector<std::string> group;

  // Compact JSON object of the clip with its effects, the text that keys the sound mixer's
  // per-clip state: fixed key order, optional keys left out when absent (`grade` is written as
  // null instead), equal clips give equal text.
  std::string serialize() const;
  // Appends the same text to `out`.
  void serialize(std::string& out) const;

  bool operator==(const Clip&) const = default;
};

struct Transition {
  std::string after_clip_id;
  TransitionKind kind = TransitionKind::CrossDissolve;
  std::uint64_t duration_frames = 0;
  TransitionDirection direction = TransitionDirection::LeftToRight;
  double softness = 0.0;
  TransitionEasing easing = TransitionEasing::Linear;
  bool operator==(const Transition&) const = default;
};

struct Track {
  std::string id;
  TrackKind kind = TrackKind::Video;
  std::vector<Clip> clips;
  std::vector<Transition> transitions;
  std::optional<double> gain;
  std::optional<double> pan;
  bool operator==(const Track&) const = default;
};

struct Project {
  std::uint32_t schema_version = 0;
  double fps = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Track> tracks;
  bool operator==(const Project&) const = default;
};

}  // namespace dwelmor_shared

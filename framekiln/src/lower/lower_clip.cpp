// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Clip lowering: one editor clip becomes one engine clip.
#include <algorithm>

#include "framekiln/lower/animation.hpp"
#include "framekiln/lower/lower.hpp"
#include "lower_util.hpp"

namespace framekiln {

using namespace lower_util;

namespace {

// A frame size computed as a double, written as the unsigned 32-bit integer the engine reads.
Json size_value(double size) { return std::clamp<std::int64_t>(round_i64(size), 0, 4294967295); }

// "sequence" of a group head: the nested timeline's canvas, else the live project's, else the
// lowering's frame size.
Json sequence_size(const Json& document, std::string_view sequence_id, double width,
                   double height) {
  // A timeline with this id supplies width and height through TimelineContent::get, and a live one
  // always answers because of its defaults. When no timeline matches, the live project's keys are
  // read. If a key is still missing, the lowering's own frame size is used, rounded and clamped by
  // size_value.
  const std::optional<TimelineContent> content = find_timeline_content(document, sequence_id);
  const auto source_key = [&](std::string_view key) {
    return content ? content->get(key) : find_key(live_project(document), key);
  };
  const Json* w = source_key("width");
  const Json* h = source_key("height");
  return {{"width", w != nullptr ? *w : size_value(width)},
          {"height", h != nullptr ? *h : size_value(height)}};
}

void drop_bypassed(Json& clip) {
  const auto effects = clip.find("effects");
  if (effects == clip.end() || !effects->is_array()) return;
  auto& list = effects->get_ref<Json::array_t&>();
  // Effects marked with a true "bypass" are removed before any later step sees them.
  std::erase_if(list, [](const Json& e) { return is_true(e, "bypass"); });
}

}  // namespace

// Removes the editor-only fade, animation, link and display keys. lower_clip calls this last
// because its fade and animation steps read these keys first.
void strip_editor_fields(Json& clip) {
  if (!clip.is_object()) return;
  for (const char* key :
       {"fade_in_frames", "fade_out_frames", "fade_in_curve", "fade_out_curve", "fade_out_echo",
        "audio_fade_in_frames", "audio_fade_out_frames", "audio_fade_in_curve",
        "audio_fade_out_curve", "audio_fade_out_echo", "animation_in", "animation_out",
        "animation_loop", "link_id", "link_offset", "label", "color", "scene"}) {
    clip.erase(key);
  }
}

// Returns a copy of the effects. For each object parameter with a "keyframes" array, each object
// keyframe's "frame" moves by offset using saturating addition, so offset 24 moves a keyframe at
// 10 to 34.
Json shift_effects(std::span<const Json> effects, std::int64_t offset) {
  Json::array_t out(effects.begin(), effects.end());
  if (offset == 0) return out;
  for (Json& effect : out) {
    if (!effect.is_object()) continue;
    for (auto& [name, param] : effect.get_ref<Json::object_t&>()) {
      if (!param.is_object()) continue;
      const auto keyframes = param.find("keyframes");
      if (keyframes == param.end() || !keyframes->is_array()) continue;
      for (Json& kf : keyframes->get_ref<Json::array_t&>()) {
        if (kf.is_object()) kf["frame"] = add_sat(i64_of(kf, "frame"), offset);
      }
    }
  }
  return out;
}

common::Result<Json> lower_clip(Lowering& ctx, const Json& clip, std::string_view kind,
                                double width, double height) {
  const Json& document = ctx.document;
  Json copy = clip;
  // A clip that is not an object is returned unchanged.
  if (!copy.is_object()) return copy;
  drop_bypassed(copy);

  const std::optional<std::string> sequence_id = sequence_id_of(copy);
  if (sequence_id) {
    // On a sequence head, "sequence" is replaced by the canvas size object. The speed and playback
    // keys are then removed.
    copy["sequence"] = sequence_size(document, *sequence_id, width, height);
    // A head of length 0 would be refused by the engine; it lasts at least one frame.
    copy["timeline_duration_frames"] = std::max<std::int64_t>(1, clip_duration(copy));
    for (const char* key :
         {"speed", "speed_ramp", "rate", "reverse", "preserve_pitch", "still", "frame_blend"}) {
      copy.erase(key);
    }
  }

  const bool video = kind == "Video";
  const std::optional<Json> envelope = fade_envelope(copy, "");
  const std::optional<Json> echo = fade_echo_json(copy, "");
  std::optional<Json> sound_envelope;
  std::optional<Json> sound_echo;
  std::vector<Json> animation;
  if (video) {
    sound_envelope = fade_envelope(copy, "audio_");
    sound_echo = fade_echo_json(copy, "audio_");
    // Animation effects are gathered for the in, out and loop slots in that order.
    // ctx.animation_keys_left is handed to each call, and the first failure ends lowering of this
    // clip.
    for (const animation::Slot slot :
         {animation::Slot::in, animation::Slot::out, animation::Slot::loop}) {
      PLOVIK_ASSIGN_OR_RETURN(
          std::vector<Json> effects,
          animation::slot_effects(copy, slot, width, height, ctx.animation_keys_left));
      std::move(effects.begin(), effects.end(), std::back_inserter(animation));
    }
  }

  if (envelope || echo || sound_envelope || sound_echo || !animation.empty()) {
    Json& effects = copy["effects"];
    // An "effects" value that is not an array is replaced by an empty one.
    if (!effects.is_array()) effects = Json::array();
    auto& list = effects.get_ref<Json::array_t&>();
    const auto append = [&](const std::optional<Json>& effect) {
      if (effect) list.push_back(*effect);
    };
    const auto volume_of = [](const std::optional<Json>& env) -> std::optional<Json> {
      if (!env) return std::nullopt;
      return fade_volume_json(*env);
    };
    // On video the final order is the fade opacity transform, then the animation effects, then the
    // clip's own effects, then any sound effects appended at the end.
    if (video) {
      list.insert(list.begin(), std::make_move_iterator(animation.begin()),
                  std::make_move_iterator(animation.end()));
      if (envelope) list.insert(list.begin(), fade_transform_json(*envelope));
      // Only clips that carry sound of their own get the sound fades.
      if (sequence_id || is_true(copy, "embedded_audio")) {
        // Sound fades come as echo then volume for the main fade, then echo then volume for the
        // "audio_" fade.
        append(echo);
        append(volume_of(envelope));
        append(sound_echo);
        append(volume_of(sound_envelope));
      }
    } else {
      // Other kinds take only the main fade, as echo then volume, appended after their own
      // effects.
      append(echo);
      append(volume_of(envelope));
    }
  }
  strip_editor_fields(copy);
  return copy;
}

}  // namespace framekiln

// The colour stage of the layer shader, spliced into the layer template at its colour marker
// (after the shared helpers, before the fragment frame). fg is display-space colour throughout.
//
// Placeholder until the colour operations land: the quick grade is left as it is and the walk
// over the operation list runs only the stylise operations.

vec3 quick_grade(vec3 fg) { return fg; }

vec3 colour_chain(vec3 fg, vec3 pre_grade, vec2 suv, vec2 px, inout bool grade_view) {
  uint n = uint(clamp(uni.fx6.w, 0.0, float(MAX_OPS)));
  for (uint i = 0u; i < n; ++i) {
    vec4 h = uni.ops[2u * i];
    vec4 p = uni.ops[2u * i + 1u];
    uint code = uint(clamp(h.x, 0.0, 255.0));
    fg = stylise_op(code, fg, h, p, pre_grade, suv, px);
  }
  return fg;
}

// The present pass: copies the finished canvas into the caller's render target (or draws the
// empty-canvas checkerboard), encoding to sRGB when the target format does not.
#version 450

//__FULLSCREEN_VERTEX__

#ifdef PLOVIK_FRAGMENT
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D src_tex;
layout(set = 0, binding = 1) uniform sampler samp;
// Storage, not uniform: Mesa's software device recompiles (and keeps) a shader whose branches
// read a uniform block every time its pipeline is bound.
layout(std140, set = 0, binding = 2) readonly buffer BlitUni {
  uint mode;
  uint encode_srgb;
  uint pad0;
  uint pad1;
} uni;

// IEC 61966-2-1; clamped first, so pow never sees a negative base.
vec3 srgb_encode(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  vec3 lo = c * 12.92;
  vec3 hi = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
  return mix(hi, lo, vec3(lessThanEqual(c, vec3(0.0031308))));
}

void fs_main() {
  if (uni.mode == 1u) {
    vec2 cell = floor(gl_FragCoord.xy / 16.0);
    float g = mod(cell.x + cell.y, 2.0) < 0.5 ? 0.16 : 0.10;
    vec3 rgb = vec3(g);
    if (uni.encode_srgb == 1u) rgb = srgb_encode(rgb);
    out_color = vec4(rgb, 1.0);
    return;
  }
  vec4 t = textureLod(sampler2D(src_tex, samp), v_uv, 0.0);
  out_color = uni.encode_srgb == 1u ? vec4(srgb_encode(t.rgb), t.a) : t;
}
#endif

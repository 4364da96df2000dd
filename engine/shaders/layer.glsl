// The layer shader template: one full-screen pass per layer. Every output pixel is mapped back
// into the layer's source picture, sampled there and blended over the picture below. The
// compositor builds one pipeline per source kind by replacing the two marker lines.
#version 450

//__FULLSCREEN_VERTEX__

#ifdef PLOVIK_FRAGMENT
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

layout(set = 0, binding = 0) uniform texture2D bg_tex;
layout(set = 0, binding = 1) uniform texture2D fg_tex;
layout(set = 0, binding = 2) uniform texture2D fg2_tex;
layout(set = 0, binding = 3) uniform sampler samp;
layout(set = 0, binding = 5) uniform texture2D matte_tex;
layout(set = 0, binding = 6) uniform texture3D lut_tex;

//__DECLARATIONS__

const bool SRC_IS_BG = false; //__SRC_IS_BG__

const float PI = 3.14159265358979;
const vec3 LUMA3 = vec3(0.2126, 0.7152, 0.0722);

// ---- Helpers ---------------------------------------------------------------------------------

float hash(vec2 q) { return fract(sin(dot(q, vec2(12.9898, 78.233))) * 43758.5453); }
float ease(float p) { return p * p * (3.0 - 2.0 * p); }
vec2 mirror_repeat(vec2 x) {
  vec2 t = x - 2.0 * floor(x / 2.0);
  return 1.0 - abs(t - 1.0);
}
vec2 rotate(vec2 q, float th) {
  float c = cos(th), s = sin(th);
  return vec2(q.x * c - q.y * s, q.x * s + q.y * c);
}
vec2 src_size() { return max(uni.src_size, vec2(1.0)); }
float aspect() { return uni.src_size.x / max(uni.src_size.y, 1.0); }
float radius_px(vec2 s) { return length((s - 0.5) * uni.src_size); }
vec2 disk_tap(int i, int n, float r) {
  float f = float(i) + 0.5;
  float d = sqrt(f / float(n)) * r;
  float a = f * 2.39996323;
  return vec2(cos(a), sin(a)) * d;
}
// Rounded to 0..3 before the integer conversion (a float out of int range is undefined).
int direction() { return int(clamp(floor(uni.trans_dir + 0.5), 0.0, 3.0)); }
float directed(vec2 s) {
  int d = direction();
  if (d == 0) return s.x;
  if (d == 1) return 1.0 - s.x;
  if (d == 2) return s.y;
  return 1.0 - s.y;
}
vec2 direction_vector() {
  int d = direction();
  if (d == 0) return vec2(1.0, 0.0);
  if (d == 1) return vec2(-1.0, 0.0);
  if (d == 2) return vec2(0.0, 1.0);
  return vec2(0.0, -1.0);
}
float reveal(float c, float p) {
  float w = uni.fx2.z;
  if (w <= 0.0) return c <= p ? 1.0 : 0.0;
  return smoothstep(c - w, c + w, p);
}
float progress() { return clamp(uni.progress, 0.0, 1.0); }

// ---- Minified reads --------------------------------------------------------------------------

// The canvas pixel's footprint in source texture coordinates.
vec2 footprint_uv() {
  vec2 fp = vec2(length(vec2(uni.m0.x, uni.m1.x)), length(vec2(uni.m0.y, uni.m1.y)));
  return fp / src_size();
}

// Side 0 is A (fg_tex), side 1 is B (fg2_tex).
vec4 tex_read(int side, vec2 uv) {
  if (side == 0) return textureLod(sampler2D(fg_tex, samp), uv, 0.0);
  return textureLod(sampler2D(fg2_tex, samp), uv, 0.0);
}
vec2 tex_size(int side) {
  if (side == 0) return vec2(textureSize(sampler2D(fg_tex, samp), 0));
  return vec2(textureSize(sampler2D(fg2_tex, samp), 0));
}

vec4 box(int T, vec2 s, float k) {
  vec2 f = footprint_uv() * k;
  vec2 tf = f * tex_size(T);
  float m = max(tf.x, tf.y);
  if (!(m > 1.25)) return tex_read(T, s);
  int n = int(clamp(ceil(m), 2.0, 4.0));
  vec2 st = f / float(n);
  vec2 first = s - st * float(n - 1) * 0.5;
  vec4 sum = vec4(0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) sum += tex_read(T, first + st * vec2(i, j));
  return sum / float(n * n);
}

// The share of the box that a tap of a many-tap loop takes; negative when no such loop runs.
vec2 g_fp_tap = vec2(-1.0);

void set_fp_tap(int i, vec2 s, float p) {
  float r = hash(floor(s * uni.canvas_size) + vec2(5.0, p * 31.0));
  g_fp_tap = fract(vec2(r, 1.0 - r) + float(i) * vec2(0.7548776662, 0.5698402910));
}

vec4 read_side(int T, vec2 s, float k) {
  if (g_fp_tap.x < 0.0) return box(T, s, k);
  vec2 f = footprint_uv() * k;
  vec2 tf = f * tex_size(T);
  if (!(max(tf.x, tf.y) > 1.25)) return tex_read(T, s);
  return tex_read(T, s + (g_fp_tap - 0.5) * f);
}

vec4 side_a(vec2 s, float k) { return read_side(0, s, k); }
vec4 side_b(vec2 s, float k) { return read_side(1, s, k); }
float zoom_k(float z) { return 1.0 / max(z, 0.001); }

// ---- Transitions -----------------------------------------------------------------------------

vec4 dip(vec4 a, vec4 b, float p, float fill) {
  float wa = max(0.0, 1.0 - 2.0 * p), wb = max(0.0, 2.0 * p - 1.0);
  float w = 1.0 - wa - wb;
  return vec4(a.rgb * wa + b.rgb * wb + fill * w, a.a * wa + b.a * wb + w);
}

// The moving picture of a motion-blurred transition at progress p.
vec4 moving(int kind, vec2 s, float p) {
  vec2 v = direction_vector();
  float e = ease(p);
  if (kind == 0) {  // whip
    vec4 a = side_a(mirror_repeat(s - v * e), 1.0);
    vec4 b = side_b(mirror_repeat(s + v * (1.0 - e)), 1.0);
    return directed(s) < e ? b : a;
  }
  if (kind == 1) {  // spin
    float th = e * 2.0 * PI;
    float z = 1.0 + 0.8 * sin(p * PI);
    vec2 asp = vec2(aspect(), 1.0);
    vec2 pt = mirror_repeat(rotate((s - 0.5) * asp, th) / z / asp + 0.5);
    return mix(side_a(pt, zoom_k(z)), side_b(pt, zoom_k(z)), smoothstep(0.42, 0.58, p));
  }
  if (kind == 2) {  // zoom through
    float za = 1.0 + 1.5 * e, zb = 1.0 + 1.5 * (1.0 - e);
    vec4 a = side_a(0.5 + (s - 0.5) / za, zoom_k(za));
    vec4 b = side_b(0.5 + (s - 0.5) / zb, zoom_k(zb));
    return mix(a, b, smoothstep(0.35, 0.65, p));
  }
  if (kind == 3) {  // push
    vec4 a = side_a(s - v * p, 1.0);
    vec4 b = side_b(s + v * (1.0 - p), 1.0);
    return directed(s) < p ? b : a;
  }
  if (kind == 4) {  // slide
    vec4 a = side_a(s, 1.0);
    vec4 b = side_b(s + v * (1.0 - p), 1.0);
    return directed(s) < p ? b : a;
  }
  // zoom punch
  float za = 1.0 + 0.6 * p, zb = 1.4 - 0.4 * p;
  vec4 a = side_a((s - 0.5) / za + 0.5, zoom_k(za));
  vec4 b = side_b((s - 0.5) / zb + 0.5, zoom_k(zb));
  return mix(a, b, p);
}

// Averaged over the shutter; the shutter closes at both ends so the first frame is exactly A
// and the last exactly B.
vec4 motion_blurred(int kind, vec2 s, float open, float speed) {
  float p = progress();
  float h = min(uni.m1.w * open, 2.0 * min(p, 1.0 - p));
  int n = int(clamp(ceil(h * speed / 1.5), 1.0, 32.0));
  float j = n == 1 ? 0.5 : hash(floor(s * uni.canvas_size) + vec2(p * 97.0, 3.0));
  vec4 sum = vec4(0.0);
  for (int i = 0; i < n; ++i) {
    if (n > 4) set_fp_tap(i, s, p);
    float pi = clamp(p + h * ((float(i) + j) / float(n) - 0.5), 0.0, 1.0);
    sum += moving(kind, s, pi);
  }
  g_fp_tap = vec2(-1.0);
  return sum / float(n);
}

float max_src_side() { return max(uni.src_size.x, uni.src_size.y); }

vec4 styled_transition(vec2 s) {
  int style = int(clamp(floor(uni.m0.w + 0.5), 0.0, 13.0));
  float p = progress();
  if (style == 0) return dip(side_a(s, 1.0), side_b(s, 1.0), p, 1.0);
  if (style == 1) {
    vec4 m = mix(side_a(s, 1.0), side_b(s, 1.0), smoothstep(0.46, 0.54, p));
    float d = 6.0 * (p - 0.5);
    return mix(m, vec4(1.0), 0.95 * exp(-d * d));
  }
  if (style == 2) {
    float r = 0.025 * sin(p * PI);
    vec2 k = vec2(r / max(aspect(), 0.001), r);
    vec4 sa = vec4(0.0), sb = vec4(0.0);
    for (int i = 0; i < 16; ++i) {
      set_fp_tap(i, s, p);
      vec2 o = disk_tap(i, 16, 1.0) * k;
      sa += side_a(s + o, 1.0);
      sb += side_b(s + o, 1.0);
    }
    g_fp_tap = vec2(-1.0);
    return mix(sa / 16.0, sb / 16.0, smoothstep(0.25, 0.75, p));
  }
  if (style == 3) return motion_blurred(0, s, 1.0, 1.5 * max_src_side());
  if (style == 4) return motion_blurred(1, s, 1.0, (3.0 * PI + 2.5) * max(radius_px(s), 1.0));
  if (style == 5) return motion_blurred(2, s, 2.0, 2.25 * max(radius_px(s), 1.0));
  if (style == 6) {
    float g = clamp(1.0 - 3.0 * abs(p - 0.5), 0.0, 1.0);
    float seed = floor(24.0 * p);
    float n = hash(vec2(floor(32.0 * s.y), seed));
    float shift = n > 0.55 ? (n - 0.5) * 0.2 * g : 0.0;
    vec2 pt = s + vec2(shift, 0.0);
    float bn = hash(floor(s * vec2(12.0, 8.0)) + vec2(1.7 * seed, seed));
    bool use_b = (p >= 0.5) != (bn < 0.35 * g);
    vec2 o = vec2(0.012 * g, 0.0);
    vec4 mid = use_b ? side_b(pt, 1.0) : side_a(pt, 1.0);
    float r = (use_b ? side_b(pt + o, 1.0) : side_a(pt + o, 1.0)).r;
    float b = (use_b ? side_b(pt - o, 1.0) : side_a(pt - o, 1.0)).b;
    return vec4(r, mid.g, b, mid.a);
  }
  if (style == 7) {
    float w = max(2.0 * uni.fx2.z, 0.2);
    vec4 b = side_b(s, 1.0);
    float l = dot(b.rgb, LUMA3);
    float t = clamp((p * (1.0 + w) - (1.0 - l)) / w, 0.0, 1.0);
    return mix(side_a(s, 1.0), b, t);
  }
  if (style == 8) {
    vec4 m = mix(side_a(s, 1.0), side_b(s, 1.0), smoothstep(0.3, 0.7, p));
    float d = 0.75 * s.x + 0.25 * (1.0 - s.y);
    float u = 3.6 * (d - (1.7 * p - 0.35));
    float band = exp(-u * u) * sin(p * PI);
    vec3 tint = clamp(vec3(1.0, 0.45, 0.12) * band * 0.85, 0.0, 1.0);
    return vec4(1.0 - (1.0 - m.rgb) * (1.0 - tint), m.a);
  }
  if (style == 9) {
    float h = ease(p) / 2.0;
    bool vertical = direction() >= 2;
    float x = vertical ? s.y : s.x;
    vec2 off = vertical ? vec2(0.0, h) : vec2(h, 0.0);
    if (x < 0.5 - h) return side_a(s + off, 1.0);
    if (x > 0.5 + h) return side_a(s - off, 1.0);
    return side_b(s, 1.0);
  }
  if (style == 10) {
    float blocks = max(1.0, 48.0 * sin(p * PI));
    vec2 b = blocks / src_size();
    vec2 pt = (floor(s / b) + 0.5) * b;
    return mix(side_a(pt, 1.0), side_b(pt, 1.0), smoothstep(0.45, 0.55, p));
  }
  if (style == 11) {
    float amp = 0.025 * sin(p * PI);
    vec2 asp = vec2(aspect(), 1.0);
    vec2 q = (s - 0.5) * asp;
    float r = length(q);
    vec2 dir = r > 0.0001 ? q / r : vec2(0.0);
    float w = amp * sin(40.0 * r - 18.0 * p);
    vec2 pt = s + dir * w / asp;
    return mix(side_a(pt, 1.0), side_b(pt, 1.0), smoothstep(0.2, 0.8, p));
  }
  if (style == 12) {
    float c = abs(s.x - 0.5) + abs(s.y - 0.5);
    return mix(side_a(s, 1.0), side_b(s, 1.0), reveal(c, p));
  }
  float c = fract(10.0 * directed(s));
  return mix(side_a(s, 1.0), side_b(s, 1.0), reveal(c, p));
}

// ---- The layer's own colour ------------------------------------------------------------------

// Straight colour and coverage of the layer at source point s.
vec4 src_sample(vec2 s) {
  vec4 c = vec4(0.0);
  float p = progress();
  //__SOURCE__
  // Chroma key hook: the stylise stages key the sample here.
  return c;
}

// ---- Blending (linear light) -----------------------------------------------------------------

float lum(vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }
float sat(vec3 c) { return max(max(c.r, c.g), c.b) - min(min(c.r, c.g), c.b); }
vec3 clip_color(vec3 c) {
  float l = lum(c);
  float n = min(min(c.r, c.g), c.b);
  float x = max(max(c.r, c.g), c.b);
  if (n < 0.0) c = l + (c - l) * l / max(l - n, 0.000001);
  if (x > 1.0) c = l + (c - l) * (1.0 - l) / max(x - l, 0.000001);
  return c;
}
vec3 set_lum(vec3 c, float l) { return clip_color(c + (l - lum(c))); }
vec3 set_sat(vec3 c, float s) {
  float mx = max(max(c.r, c.g), c.b), mn = min(min(c.r, c.g), c.b);
  if (mx > mn) return (c - mn) * s / (mx - mn);
  return vec3(0.0);
}

float soft_light(float b, float f) {
  float d = b <= 0.25 ? ((16.0 * b - 12.0) * b + 4.0) * b : sqrt(b);
  return f <= 0.5 ? b - (1.0 - 2.0 * f) * b * (1.0 - b) : b + (2.0 * f - 1.0) * (d - b);
}

// Hue, Saturation, Color and Luminosity: one SetSat and one SetLum serve all four (a CPU device
// runs every branch, so each copy of these would cost every pixel).
vec3 non_separable(int mode, vec3 b, vec3 f) {
  vec3 x = mode == 13 ? f : b;
  float sv = mode == 13 ? sat(b) : sat(f);
  vec3 base = mode <= 14 ? set_sat(x, sv) : (mode == 15 ? f : b);
  return set_lum(base, mode == 16 ? lum(f) : lum(b));
}

// The mode's result for clamped inputs b (below) and f (layer), before coverage.
vec3 blend_out(int mode, vec3 b, vec3 f) {
  if (mode == 1) return f * b;
  if (mode == 2) return b + f - b * f;
  if (mode == 4 || mode == 6)  // Overlay steps on the picture below, HardLight on the layer
    return mix(2.0 * b * f, 1.0 - 2.0 * (1.0 - b) * (1.0 - f), step(0.5, mode == 4 ? b : f));
  if (mode == 5) return vec3(soft_light(b.r, f.r), soft_light(b.g, f.g), soft_light(b.b, f.b));
  if (mode == 7) {
    vec3 o = min(vec3(1.0), b / max(1.0 - f, 0.000001));
    return mix(o, vec3(1.0), step(1.0, f));
  }
  if (mode == 8) {
    vec3 o = 1.0 - min(vec3(1.0), (1.0 - b) / max(f, 0.000001));
    return mix(vec3(0.0), o, vec3(greaterThan(f, vec3(0.0))));
  }
  if (mode == 9) return min(b, f);
  if (mode == 10) return max(b, f);
  if (mode == 11) return abs(b - f);
  if (mode == 12) return b + f - 2.0 * b * f;
  if (mode >= 13 && mode <= 16) return non_separable(mode, b, f);
  return f;
}

int blend_mode() { return int(clamp(floor(uni.blend_mode + 0.5), 0.0, 18.0)); }

float stencil_keep(int mode, float a) {
  float cov = clamp(a / max(uni.opacity, 0.0001), 0.0, 1.0);
  return mode == 17 ? cov : 1.0 - cov;
}

// `blended` is blend_out of the clamped inputs, computed once for both compositing paths.
vec3 apply_blend(int mode, vec3 bg, vec3 f, float a, vec3 blended) {
  if (mode == 0) return f * a + bg * (1.0 - a);
  if (mode == 3) return bg + f * a;
  if (mode == 17 || mode == 18) return mix(bg, bg * stencil_keep(mode, a), uni.opacity);
  return mix(bg, blended, a);
}

// Inside a nested sequence's group the picture below is straight alpha over transparency.
vec4 group_composite(int mode, vec4 bg, vec3 f, float a, vec3 blended) {
  if (SRC_IS_BG) {
    float t = clamp(a / max(bg.a, 0.000001), 0.0, 1.0);
    return vec4(clamp(mix(bg.rgb, f, t), 0.0, 1.0), bg.a);
  }
  if (mode == 17 || mode == 18) return vec4(bg.rgb, mix(bg.a, bg.a * stencil_keep(mode, a), uni.opacity));
  vec3 full;
  if (mode == 0) full = f;
  else if (mode == 3) full = bg.rgb + f;
  else full = blended;
  vec3 eff = mix(f, full, bg.a);
  float oa = a + bg.a * (1.0 - a);
  vec3 rgb = (eff * a + bg.rgb * bg.a * (1.0 - a)) / max(oa, 0.000001);
  return vec4(clamp(rgb, 0.0, 1.0), oa);
}

// ---- Fragment frame --------------------------------------------------------------------------

void fs_main() {
  vec2 uv = v_uv;
  // Background and destination have the same size, so the filtered read at this pixel's centre
  // is exactly its texel.
  vec4 bg = texelFetch(sampler2D(bg_tex, samp), ivec2(gl_FragCoord.xy), 0);
  vec2 q = uv * uni.canvas_size;
  vec2 spx = vec2(dot(uni.m0.xy, q) + uni.m0.z, dot(uni.m1.xy, q) + uni.m1.z);

  // Geometry hook: mirror, lens, glitch, pixelate, crop, shape mask and matte work on spx here.
  float crop_cov = 1.0;

  vec2 s = spx / src_size();
  vec3 fg = vec3(0.0);
  float a = 0.0;
  if (all(greaterThanEqual(s, vec2(0.0))) && all(lessThanEqual(s, vec2(1.0))) && crop_cov > 0.0) {
    vec4 col = src_sample(s);
    fg = col.rgb;
    a = uni.opacity * col.a * crop_cov;
  }

  // Colour chain hook: display-space colour operations and the node grade run here.
  fg = clamp(fg, 0.0, 1.0);

  int mode = blend_mode();
  vec3 out_rgb = blend_out(mode, clamp(bg.rgb, 0.0, 1.0), fg);
  if (uni.fx2.w > 0.5) {
    out_color = group_composite(mode, bg, fg, a, out_rgb);
  } else {
    out_color = vec4(clamp(apply_blend(mode, bg.rgb, fg, a, out_rgb), 0.0, 1.0), 1.0);
  }
}
#endif

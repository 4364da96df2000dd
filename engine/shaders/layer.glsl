// The layer shader template: one full-screen pass per layer. Every output pixel is mapped back
// into the layer's source picture, sampled there and blended over the picture below. The
// compositor builds one pipeline per source kind and stage mask: it replaces the marker lines,
// splices the colour chain in at the colour marker and defines STAGE_<NAME> for each stage bit
// of the key; code of a stage whose define is missing is left out of the pipeline.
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
// Tap i of n on a golden-angle spiral over a disk of radius r.
vec2 disk_tap(int i, int n, float r) {
  float f = float(i) + 0.5;
  float d = sqrt(f / float(n)) * r;
  float a = f * 2.39996323;
  return vec2(cos(a), sin(a)) * d;
}
const int BLUR_MAX_TAPS = 64;
// Taps of a disk of radius r: twice the radius, at least 8 and at most 64. Clamped as a float
// (a huge or NaN radius must not reach the integer conversion).
int blur_taps(float r) {
  float t = trunc(r * 2.0);
  if (!(t >= 8.0)) t = 8.0;
  return int(min(t, float(BLUR_MAX_TAPS)));
}
float hash3(vec3 p) { return fract(sin(dot(p, vec3(127.1, 311.7, 74.7))) * 43758.5453); }
float luma(vec3 c) { return dot(c, LUMA3); }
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

#ifdef STAGE_ORIENT
// A side's orientation (media::Display bits: 1 flips x, 2 flips y, 4 swaps the axes first).
int orientation(int side) { return int(side == 0 ? uni.fx9.y : uni.fx9.z); }
// Where a point of a picture as shown, turned or mirrored by `o`, lies in its texture.
vec2 oriented_uv(int o, vec2 uv) {
  vec2 t = (o & 4) != 0 ? uv.yx : uv;
  if ((o & 1) != 0) t.x = 1.0 - t.x;
  if ((o & 2) != 0) t.y = 1.0 - t.y;
  return t;
}
// Where a point of the side's picture as shown lies in its texture.
vec2 stored_uv(int side, vec2 uv) { return oriented_uv(orientation(side), uv); }
#endif

// Side 0 is A (fg_tex), side 1 is B (fg2_tex). Coordinates are those of the picture as shown.
vec4 tex_read(int side, vec2 uv) {
#ifdef STAGE_ORIENT
  uv = stored_uv(side, uv);
#endif
  if (side == 0) return textureLod(sampler2D(fg_tex, samp), uv, 0.0);
  return textureLod(sampler2D(fg2_tex, samp), uv, 0.0);
}
// The texture's size along the axes of the picture as shown.
vec2 tex_size(int side) {
#ifdef STAGE_ORIENT
  vec2 size = side == 0 ? vec2(textureSize(sampler2D(fg_tex, samp), 0))
                        : vec2(textureSize(sampler2D(fg2_tex, samp), 0));
  return (orientation(side) & 4) != 0 ? size.yx : size;
#else
  if (side == 0) return vec2(textureSize(sampler2D(fg_tex, samp), 0));
  return vec2(textureSize(sampler2D(fg2_tex, samp), 0));
#endif
}

vec4 box(int T, vec2 s, float k) {
#ifndef LAYER_EXACT_READ
  vec2 f = footprint_uv() * k;
  vec2 tf = f * tex_size(T);
  float m = max(tf.x, tf.y);
  if (!(m > 1.25)) return tex_read(T, s);
  // A CPU device runs the loop even for pixels that returned above: give it no iterations then.
  int n = m > 1.25 ? int(clamp(ceil(m), 2.0, 4.0)) : 0;
  vec2 st = f / float(n);
  vec2 first = s - st * float(n - 1) * 0.5;
  vec4 sum = vec4(0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) sum += tex_read(T, first + st * vec2(i, j));
  return sum / float(n * n);
#else
  // Drawn only for a Single layer that maps pixel to pixel from a frame of the source's size:
  // s is a texel centre of A, where the filtered read gives that texel itself.
  return texelFetch(sampler2D(fg_tex, samp), ivec2(s * uni.src_size), 0);
#endif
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

// ---- Display space and HSL ---------------------------------------------------------------------

vec3 srgb_encode(vec3 c) {
  vec3 hi = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(hi, 12.92 * c, vec3(lessThanEqual(c, vec3(0.0031308))));
}
vec3 srgb_decode(vec3 c) {
  vec3 hi = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(hi, c / 12.92, vec3(lessThanEqual(c, vec3(0.04045))));
}

// Hue in degrees 0..360, saturation and lightness 0..1, of a display-space colour.
vec3 rgb_to_hsl(vec3 c) {
  float mx = max(max(c.r, c.g), c.b), mn = min(min(c.r, c.g), c.b);
  float l = (mx + mn) * 0.5;
  float d = mx - mn;
  if (d <= 0.00001) return vec3(0.0, 0.0, l);
  float s = d / max(1.0 - abs(2.0 * l - 1.0), 0.00001);
  float h;
  if (c.r >= c.g && c.r >= c.b) h = (c.g - c.b) / d;
  else if (c.g >= c.b) h = (c.b - c.r) / d + 2.0;
  else h = (c.r - c.g) / d + 4.0;
  h *= 60.0;
  if (h < 0.0) h += 360.0;
  return vec3(h, s, l);
}
float hsl_channel(float p, float q, float t) {
  if (t < 0.0) t += 1.0;
  if (t > 1.0) t -= 1.0;
  if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
  return p;
}
vec3 hsl_to_rgb(float h, float s, float l) {
  float hh = fract(h / 360.0);
  s = clamp(s, 0.0, 1.0);
  l = clamp(l, 0.0, 1.0);
  if (s < 0.00001) return vec3(l);
  float q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
  float p = 2.0 * l - q;
  return vec3(hsl_channel(p, q, hh + 1.0 / 3.0), hsl_channel(p, q, hh),
              hsl_channel(p, q, hh - 1.0 / 3.0));
}

// The luma-preserving hue rotation of the filter-effects colour matrix, by `degrees`.
mat3 hue_rotation(float degrees) {
  float th = degrees * 0.017453292;
  float c = cos(th), s = sin(th);
  // Columns of the matrix that multiplies a column colour.
  return mat3(0.213 + c * 0.787 - s * 0.213, 0.213 - c * 0.213 + s * 0.143,
              0.213 - c * 0.213 - s * 0.787,  // column 0
              0.715 - c * 0.715 - s * 0.715, 0.715 + c * 0.285 + s * 0.140,
              0.715 - c * 0.715 + s * 0.715,  // column 1
              0.072 - c * 0.072 + s * 0.928, 0.072 - c * 0.072 - s * 0.283,
              0.072 + c * 0.928 + s * 0.072);  // column 2
}

// Highlights lift (or pull down) the bright end, shadows the dark end, weighted by the squared
// luma and its complement; clamped.
vec3 light_tones(vec3 c, float highlights, float shadows) {
  float l = luma(c);
  float wh = l * l, ws = (1.0 - l) * (1.0 - l);
  c += highlights * 0.35 * wh * (highlights > 0.0 ? 1.0 - c : c);
  c += shadows * 0.35 * ws * (shadows > 0.0 ? 1.0 - c : c);
  return clamp(c, 0.0, 1.0);
}

// The edge ramp of masks and windows: hard without a feather, else centred on the edge.
float soft_edge(float dist, float feather) {
  if (feather <= 0.0) return dist <= 0.0 ? 1.0 : 0.0;
  return clamp(0.5 - dist / feather, 0.0, 1.0);
}

// ---- The layer's own colour ------------------------------------------------------------------

#ifdef STAGE_KEYING
// Keys the linear sample c against the display-space key colour on the BT.709 chroma plane, then
// pulls the key's dominant channel down to the larger of the other two.
vec4 chroma_key(vec4 c) {
  vec3 k = uni.fx1.yzw;
  vec3 e = srgb_encode(c.rgb);
  vec2 ce = vec2(dot(e, vec3(-0.1146, -0.3854, 0.5)), dot(e, vec3(0.5, -0.4542, -0.0458)));
  vec2 ck = vec2(dot(k, vec3(-0.1146, -0.3854, 0.5)), dot(k, vec3(0.5, -0.4542, -0.0458)));
  float s = uni.fx2.x;
  c.a *= smoothstep(s, s + uni.fx2.y + 1e-4, distance(ce, ck));
  if (uni.fx7.z > 0.0) {
    vec3 lim = c.rgb;
    if (k.g >= k.r && k.g >= k.b) lim.g = min(c.g, max(c.r, c.b));
    else if (k.b >= k.r) lim.b = min(c.b, max(c.r, c.g));
    else lim.r = min(c.r, max(c.g, c.b));
    c.rgb = mix(c.rgb, lim, uni.fx7.z);
  }
  return c;
}
#endif

// Straight colour and coverage of the layer at source point s, chroma key included.
vec4 src_sample(vec2 s) {
  vec4 c = vec4(0.0);
  float p = progress();
  //__SOURCE__
#ifdef STAGE_KEYING
  if (uni.fx2.x > 0.0) c = chroma_key(c);
#endif
  return c;
}

// The premultiplied average of a disk of blur_taps(r) samples, or one sample when r <= 0.
//
// A CPU device runs both sides of every branch and every loop at least once whatever the
// uniforms say, so a loop behind a gate takes its count from the gate too: when the gate is shut
// the loop runs once with nothing to do instead of its full count.
vec4 sample_blurred(vec2 suv, vec2 px, float r) {
  if (!(r > 0.0)) return src_sample(suv);
  int n = r > 0.0 ? blur_taps(r) : 0;
  vec4 sum = vec4(0.0);
  for (int i = 0; i < n; ++i) {
    vec4 t = src_sample(suv + disk_tap(i, n, r) * px);
    sum += vec4(t.rgb * t.a, t.a);
  }
  sum /= float(n);
  return vec4(sum.rgb / max(sum.a, 1e-4), sum.a);
}

// local_luma with n of its 24 taps: 24 when used, 0 behind a shut gate.
float local_luma_taps(vec2 suv, vec2 px, float r, int n) {
  vec4 sum = vec4(0.0);
  for (int i = 0; i < n; ++i) {
    vec4 t = src_sample(suv + disk_tap(i, 24, r) * px);
    sum += vec4(t.rgb * t.a, t.a);
  }
  return luma(srgb_encode(clamp(sum.rgb / max(sum.a, 1e-4), 0.0, 1.0)));
}
// Display-space luma of the average of 24 raw samples over a disk of radius r.
float local_luma(vec2 suv, vec2 px, float r) { return local_luma_taps(suv, px, r, 24); }

// ---- Geometry --------------------------------------------------------------------------------

// Signed distance of p to a box of half size b centred at 0 with corners rounded by r.
float rounded_box(vec2 p, vec2 b, float r) {
  vec2 q = abs(p) - (b - r);
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

#ifdef STAGE_GEOMETRY
// Mirror, lens, glitch rows and pixelate move the source position (source pixels).
vec2 geometry(vec2 spx) {
  vec2 size = uni.src_size;
  vec2 h = size * 0.5;
  if (uni.fx4.w >= 1.0) {
    int m = int(clamp(floor(uni.fx4.w + 0.5), 0.0, 3.0));
    if (m == 1 || m == 3) spx.x = h.x - abs(spx.x - h.x);
    if (m == 2 || m == 3) spx.y = h.y - abs(spx.y - h.y);
  }
  if (uni.fx8.x != 0.0) {
    vec2 d = (spx - h) / max(h.y, 1.0);
    float asp = h.x / max(h.y, 1.0);
    float r2 = dot(d, d) / (asp * asp + 1.0);
    spx = h + (spx - h) * (1.0 - uni.fx8.x * 0.4 * r2);
  }
  if (uni.fx9.x > 0.0) {
    float g = uni.fx9.x;
    float t = floor(uni.fx6.z);
    float band = floor(spx.y / max(size.y / 36.0, 1.0));
    float on = hash3(vec3(band, 7.0, t)) >= 1.0 - g * 0.55 ? 1.0 : 0.0;
    spx.x += (hash3(vec3(band, 13.0, t)) - 0.5) * g * 0.18 * size.x * on;
    float w = max(size.x, 1.0);
    spx.x -= floor(spx.x / w) * w;
  }
  if (uni.fx4.z > 1.0) spx = (floor(spx / uni.fx4.z) + 0.5) * uni.fx4.z;
  return spx;
}

float crop_coverage(vec2 spx) {
  if (!(uni.fx3.x + uni.fx3.y + uni.fx3.z + uni.fx3.w + uni.fx4.y > 0.0)) return 1.0;
  vec2 size = uni.src_size;
  float x0 = uni.fx3.x * size.x, x1 = (1.0 - uni.fx3.y) * size.x;
  float y0 = uni.fx3.z * size.y, y1 = (1.0 - uni.fx3.w) * size.y;
  if (x1 <= x0 || y1 <= y0) return 0.0;
  vec2 half_size = vec2(x1 - x0, y1 - y0) * 0.5;
  float r = clamp(uni.fx4.y, 0.0, min(half_size.x, half_size.y));
  float d = rounded_box(spx - vec2(x0 + x1, y0 + y1) * 0.5, half_size, r);
  float f = uni.fx4.x;
  if (!(f > 0.0)) return d <= 0.0 ? 1.0 : 0.0;
  return clamp(-d / max(f, 1.0), 0.0, 1.0);
}

// Coverage of the rectangle or ellipse shape mask at source position p.
float shape_mask(vec2 p) {
  float shape = uni.mask0.x;
  if (!(abs(shape) > 0.5)) return 1.0;
  vec2 size = uni.src_size;
  vec2 centre = uni.mask0.yz * size;
  vec2 half_size = max(uni.mask1.xy * size * 0.5, vec2(0.001));
  vec2 q = rotate(p - centre, -uni.mask0.w);
  float dist;
  if (abs(shape) < 1.5) {
    float r = clamp(uni.mask1.w, 0.0, min(half_size.x, half_size.y));
    dist = rounded_box(q, half_size, r);
  } else {
    dist = (length(q / half_size) - 1.0) * min(half_size.x, half_size.y);
  }
  float cov = soft_edge(dist, max(uni.mask1.z, 0.0));
  return shape < 0.0 ? 1.0 - cov : cov;
}
#endif

#ifdef STAGE_MATTE
// The matte at a point of the clip's picture as shown, read through the matte's own turn (as a
// player shows it).
float matte_read(vec2 suv) {
#ifdef STAGE_ORIENT
  suv = oriented_uv(int(uni.fx9.w), suv);
#endif
  return textureLod(sampler2D(matte_tex, samp), suv, 0.0).r;
}

// The tracked matte's red channel at suv, blurred by its feather, grown, inverted and faded.
float matte_coverage(vec2 suv, vec2 px) {
  float f = uni.matte0.z;
  float m;
  if (f > 0.0) {
    int n = f > 0.0 ? blur_taps(f) : 0;
    m = 0.0;
    for (int i = 0; i < n; ++i)
      m += matte_read(suv + disk_tap(i, n, f) * px);
    m /= float(n);
  } else {
    m = matte_read(suv);
  }
  m = clamp(m + uni.matte0.w, 0.0, 1.0);
  if (uni.matte0.y > 0.5) m = 1.0 - m;
  return mix(1.0, m, uni.matte1.x);
}
#endif

// ---- Sampling --------------------------------------------------------------------------------

#ifdef STAGE_SAMPLING
// Nine equally weighted taps, col and eight along `step` (in uv) at the given offsets; `on`
// false gives the loop no iterations (the caller discards the result then).
vec4 nine_taps(vec4 col, vec2 suv, vec2 px, float r, vec2 step, bool centred, bool on) {
  vec4 sum = vec4(col.rgb * col.a, col.a);
  int last = on ? 8 : 0;
  for (int i = 1; i <= last; ++i) {
    float t = centred ? (float(i) - 4.5) / 8.0 : float(i);
    vec4 c = sample_blurred(suv + step * t, px, r);
    sum += vec4(c.rgb * c.a, c.a);
  }
  sum /= 9.0;
  return vec4(sum.rgb / max(sum.a, 1e-4), sum.a);
}

// The alpha the alpha edge gives: a disk average of the sampled alpha, plus grow.
float alpha_edge_coverage(vec2 suv, vec2 px, float r, float feather, float grow) {
  float al;
  if (feather > 0.0) {
    int n = feather > 0.0 ? blur_taps(feather) : 0;
    al = 0.0;
    for (int j = 0; j < n; ++j) al += sample_blurred(suv + disk_tap(j, n, feather) * px, px, r).a;
    al /= float(n);
  } else {
    al = sample_blurred(suv, px, r).a;
  }
  return clamp(al + grow, 0.0, 1.0);
}

// Every sampling effect in its fixed order; spx is the moved source position, cpx the canvas one.
vec4 sampled(vec2 suv, vec2 px, vec2 spx, vec2 cpx, out float blur_r) {
  blur_r = uni.fx0.x;
  if (uni.fx8.y > 0.0) {
    float edge = uni.fx8.w * 0.5;
    float dy = abs(suv.y - uni.fx8.z);
    blur_r = max(blur_r, uni.fx8.y * smoothstep(edge, edge + 0.2, dy));
  }
  vec4 col = sample_blurred(suv, px, blur_r);
  vec2 dir = uni.fx6.xy;
  bool dir_on = dot(dir, dir) > 0.25;
  if (dir_on) col = nine_taps(col, suv, px, blur_r, dir * px, true, dir_on);
  bool zoom_on = uni.fx5.y > 0.0;
  if (zoom_on) {
    vec2 centre_c = uni.canvas_size * 0.5 + uni.fx5.zw;
    vec2 step_c = (centre_c - cpx) * uni.fx5.y / 8.0;
    vec2 step_s = vec2(dot(uni.m0.xy, step_c), dot(uni.m1.xy, step_c)) * px;
    col = nine_taps(col, suv, px, blur_r, step_s, false, zoom_on);
  }
  // Aberration, then the glitch split: red read at +off, blue at -off.
  for (int e = 0; e < 2; ++e) {
    vec2 off;
    bool on;
    if (e == 0) {
      vec2 from = spx - uni.src_size * 0.5;
      off = from / max(length(from), 1e-3) * uni.fx5.x * px;
      on = uni.fx5.x > 0.0;
    } else {
      float t = floor(uni.fx6.z);
      off = vec2((hash3(vec3(t, 3.0, 1.0)) - 0.3) * uni.fx9.x * 14.0, 0.0) * px;
      on = uni.fx9.x > 0.0;
    }
    float r = col.r, b = col.b;
    for (int k = 0; k < (on ? 2 : 0); ++k) {
      vec4 c = sample_blurred(suv + (k == 0 ? off : -off), px, blur_r);
      if (k == 0) r = c.r;
      else b = c.b;
    }
    if (on) col.rb = vec2(r, b);
  }
  if (uni.fx0.y > 0.0) {
    vec3 avg = vec3(0.0);
    for (int k = 0; k < (uni.fx0.y > 0.0 ? 4 : 0); ++k) {
      vec2 o = k == 0 ? vec2(-px.x, 0.0) : k == 1 ? vec2(px.x, 0.0) : k == 2 ? vec2(0.0, -px.y)
                                                                             : vec2(0.0, px.y);
      avg += sample_blurred(suv + o, px, blur_r).rgb;
    }
    col.rgb += uni.fx0.y * (col.rgb - avg * 0.25);
  }
  if (uni.fx0.z > 0.0) {
    float r = max(uni.fx1.x, 1.0);
    int n = uni.fx0.z > 0.0 ? blur_taps(r) : 0;
    vec3 bloom = vec3(0.0);
    for (int j = 0; j < n; ++j) {
      vec4 c = sample_blurred(suv + disk_tap(j, n, r) * px, px, blur_r);
      bloom += max(c.rgb - uni.fx0.w, 0.0) * c.a;
    }
    col.rgb += uni.fx0.z * bloom / float(n);
  }
  if (uni.fx7.x > 0.0 || uni.fx7.y != 0.0)
    col.a = alpha_edge_coverage(suv, px, blur_r, uni.fx7.x, uni.fx7.y);
  return col;
}
#endif

// ---- Stylise operations of the colour chain (display space) ------------------------------------

// The stylise operation of `code` on fg (display space) with header h and extra vector p; any
// other code leaves fg as it is. Vignette, letterbox, film damage, light leaks, grain, VHS and
// halftone are laid out on the canvas; clarity and the key work in source space.
vec3 stylise_op(uint code, vec3 fg, vec4 h, vec4 p, vec3 pre_grade, vec2 suv, vec2 px) {
#ifdef STAGE_STYLISE
  vec2 uv = v_uv;
  vec2 cpx = uv * uni.canvas_size;
  float time = uni.fx6.z;
  float canvas_aspect = uni.canvas_size.x / max(uni.canvas_size.y, 1.0);
  if (code == 2u) {
    float L = max(h.y, 2.0);
    return floor(fg * (L - 1.0) + 0.5) / (L - 1.0);
  }
  if (code == 3u) return clamp(hue_rotation(h.y) * fg, 0.0, 1.0);
  if (code == 4u) return mix(fg, 1.0 - fg, h.y);
  if (code == 5u) {
    vec2 v = (uv - 0.5) * 2.0;
    v.x *= mix(1.0, canvas_aspect, p.x);
    float d = length(v) * 0.70710678;
    float fall = smoothstep(h.z, h.z + max(h.w, 1e-3), d);
    return fg * (1.0 - h.y * fall);
  }
  if (code == 6u) {
    vec2 cell = floor(cpx / max(h.z, 1.0));
    float n = hash3(vec3(cell, time)) * 2.0 - 1.0;
    return clamp(fg + n * h.y * 0.18, 0.0, 1.0);
  }
  if (code == 7u) {
    float a = h.y;
    float scan = 0.5 + 0.5 * sin(cpx.y * 3.14159);
    fg *= 1.0 - a * 0.22 * scan;
    float line = hash3(vec3(floor(cpx.y * 0.5), 0.0, time));
    float burst = (line >= 0.96 ? 1.0 : 0.0) * hash3(vec3(cpx, time));
    fg = clamp(fg + burst * a * 0.5, 0.0, 1.0);
    fg = mix(fg, vec3(luma(fg)), a * 0.25);
    return clamp(fg + vec3(-0.02, 0.02, -0.01) * a, 0.0, 1.0);
  }
  if (code == 12u) {
    fg = light_tones(fg, h.y, h.z);
    if (h.w != 0.0) {
      float r = max(uni.src_size.x, uni.src_size.y) * 0.01;
      float lo = local_luma_taps(suv, px, r, h.w != 0.0 ? 24 : 0);
      fg = clamp(fg + h.w * 1.5 * (luma(pre_grade) - lo), 0.0, 1.0);
    }
    return fg;
  }
  if (code == 14u) {
    float l = luma(fg);
    vec3 duo = mix(hsl_to_rgb(h.z, 0.7, 0.2), hsl_to_rgb(h.w, 0.7, 0.86), smoothstep(0.0, 1.0, l));
    return clamp(mix(fg, duo, h.y), 0.0, 1.0);
  }
  if (code == 15u) {
    float size = max(h.z, 1.0);
    vec2 local = fract(rotate(cpx, h.w * 0.017453292) / size) - 0.5;
    float radius = sqrt(max(1.0 - luma(fg), 0.0)) * 0.62;
    float aa = 1.2 / size;
    float ink = 1.0 - smoothstep(radius - aa, radius + aa, length(local));
    vec3 printed = mix(vec3(0.97, 0.96, 0.93), fg * 0.75, ink);
    return mix(fg, printed, h.y);
  }
  if (code == 16u) {
    float a = h.y;
    float t = floor(time);
    fg *= 1.0 + (hash3(vec3(t, 1.0, 2.0)) - 0.5) * 0.24 * a;
    fg = mix(fg, luma(fg) * vec3(1.08, 1.0, 0.82), a * 0.45);
    fg *= 1.0 - a * 0.35 * smoothstep(0.55, 1.0, length((uv - 0.5) * 2.0) * 0.7071);
    for (int k = 0; k < 3; ++k) {
      if (hash3(vec3(t, float(k) + 5.0, 3.0)) > 0.3) {
        float x = hash3(vec3(t, float(k) + 9.0, 4.0)) * uni.canvas_size.x;
        float u = (cpx.x - x) / 1.4;
        fg += exp(-u * u) * 0.6 * a;
      }
    }
    vec2 cell = floor(cpx / 3.0);
    if (hash3(vec3(cell, t)) >= 0.996) fg = mix(fg, fg * 0.2, a);
    return clamp(fg, 0.0, 1.0);
  }
  if (code == 17u) {
    float t = time;
    vec2 q = vec2(uv.x * canvas_aspect, uv.y);
    vec2 ca = vec2((0.15 + 0.35 * sin(0.017 * t)) * canvas_aspect, 0.25 + 0.2 * cos(0.023 * t));
    vec2 cb = vec2((0.85 + 0.25 * cos(0.011 * t)) * canvas_aspect, 0.8 + 0.15 * sin(0.019 * t));
    float ga = exp(-dot(q - ca, q - ca) / 0.09), gb = exp(-dot(q - cb, q - cb) / 0.14);
    float hue_b = h.z >= 342.0 ? h.z + 18.0 - 360.0 : h.z + 18.0;
    vec3 leak = clamp((hsl_to_rgb(h.z, 0.95, 0.55) * ga + hsl_to_rgb(hue_b, 0.9, 0.6) * gb) * h.y,
                      0.0, 1.0);
    return 1.0 - (1.0 - fg) * (1.0 - leak);
  }
  if (code == 18u) {
    float want = h.z;
    bool bar;
    if (want > canvas_aspect) {
      float hb = 0.5 * (1.0 - canvas_aspect / want);
      bar = uv.y < hb || uv.y > 1.0 - hb;
    } else {
      float wb = 0.5 * (1.0 - want / canvas_aspect);
      bar = uv.x < wb || uv.x > 1.0 - wb;
    }
    return bar ? fg * (1.0 - h.y) : fg;
  }
  if (code == 19u) {
    vec3 hsl = rgb_to_hsl(fg);
    float d = mod(abs(hsl.x - h.z), 360.0);
    d = min(d, 360.0 - d);
    float chroma = hsl.y * (1.0 - abs(2.0 * hsl.z - 1.0));
    float keep = (1.0 - smoothstep(h.w * 0.5, h.w * 0.5 + 18.0, d)) *
                 smoothstep(0.04, 0.12, chroma);
    return mix(fg, mix(vec3(luma(fg)), fg, keep), h.y);
  }
#endif
  return fg;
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
#ifndef STAGE_BLEND
  return f;
#endif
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

// Without the blend stage the pipeline draws Normal only.
int blend_mode() {
#ifdef STAGE_BLEND
  return int(clamp(floor(uni.blend_mode + 0.5), 0.0, 18.0));
#else
  return 0;
#endif
}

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

// ---- The colour chain ------------------------------------------------------------------------

//__COLOUR__

// ---- Fragment frame --------------------------------------------------------------------------

// Display-space work runs when any stage that changes colour there is compiled in. The trip
// into display space and back alone changes a byte here and there of a colour read through the
// filter, or blended by a mode other than Normal (which can amplify the least difference): such
// layers always take it, as the pipeline with every stage does. Only a plain layer read texel
// for texel and drawn Normal comes back from it unchanged.
#if defined(STAGE_COLOUR_OPS) || defined(STAGE_NODE_GRADE) || defined(STAGE_STYLISE) || \
    defined(STAGE_GEOMETRY) || defined(STAGE_MATTE) || defined(STAGE_QUICK_GRADE) || \
    defined(STAGE_BLEND) || !defined(LAYER_EXACT_READ)
#define LAYER_DISPLAY_SPACE 1
#endif

void fs_main() {
  vec2 uv = v_uv;
#ifdef LAYER_CHECK_READS
  // Tests only: a pixel whose picture below would be read outside its texture (which a GPU
  // without robust image access answers with anything) shows pure magenta.
  if (any(greaterThanEqual(ivec2(gl_FragCoord.xy), textureSize(sampler2D(bg_tex, samp), 0)))) {
    out_color = vec4(1.0, 0.0, 1.0, 1.0);
    return;
  }
#endif
  // Background and destination have the same size, so the filtered read at this pixel's centre
  // is exactly its texel.
  vec4 bg = texelFetch(sampler2D(bg_tex, samp), ivec2(gl_FragCoord.xy), 0);
  vec2 q = uv * uni.canvas_size;
  vec2 spx = vec2(dot(uni.m0.xy, q) + uni.m0.z, dot(uni.m1.xy, q) + uni.m1.z);
  vec2 px = 1.0 / src_size();
  vec2 spx0 = spx;

  bool mask_fx = false, matte_fx = false;
  float crop_cov = 1.0, mask_cov = 1.0, matte_cov = 1.0, matte_alpha = 1.0;
#ifdef STAGE_GEOMETRY
  mask_fx = uni.matte1.z > 0.5;
  spx = geometry(spx);
  crop_cov = crop_coverage(spx);
  mask_cov = shape_mask(mask_fx ? spx0 : spx);
#endif
  vec2 s = spx / src_size();
  vec2 s0 = spx0 / src_size();
#ifdef STAGE_MATTE
  matte_fx = uni.matte0.x > 2.5;
  if (uni.matte0.x > 0.5 && uni.matte1.y > 0.5) matte_cov = matte_coverage(matte_fx ? s0 : s, px);
  if (uni.matte0.x > 0.5 && uni.matte0.x < 1.5) matte_alpha = matte_cov;
#endif

  vec3 fg = vec3(0.0);
  float a = 0.0;
  if (all(greaterThanEqual(s, vec2(0.0))) && all(lessThanEqual(s, vec2(1.0))) && crop_cov > 0.0) {
#ifdef STAGE_SAMPLING
    float blur_r;
    vec4 col = sampled(s, px, spx, q, blur_r);
#else
    vec4 col = src_sample(s);
#endif
    fg = col.rgb;
    a = uni.opacity * col.a * crop_cov * (mask_fx ? 1.0 : mask_cov) * matte_alpha;
  }

#ifdef LAYER_DISPLAY_SPACE
  fg = srgb_encode(clamp(fg, 0.0, 1.0));
  vec3 pre_grade = fg;
  bool grade_view = false;
  // Both pass the colour through unchanged in a pipeline without their stages.
  fg = quick_grade(fg);
  fg = colour_chain(fg, pre_grade, s, px, grade_view);
#ifdef STAGE_MATTE
  if (!grade_view && uni.matte0.x > 1.5 && uni.matte0.x < 2.5) fg = mix(pre_grade, fg, matte_cov);
#endif
#if defined(STAGE_GEOMETRY) || defined(STAGE_MATTE)
  // Effects only: the clip's untouched picture outside the shape or subject.
  if (!grade_view && (mask_fx || matte_fx)) {
    float cov = (mask_fx ? mask_cov : 1.0) * (matte_fx ? matte_cov : 1.0);
    vec4 clean = vec4(0.0);
    if (all(greaterThanEqual(s0, vec2(0.0))) && all(lessThanEqual(s0, vec2(1.0)))) {
      vec4 c = src_sample(s0);
      clean = vec4(srgb_encode(clamp(c.rgb, 0.0, 1.0)), c.a * uni.opacity);
    }
    fg = mix(clean.rgb, fg, cov);
    a = mix(clean.a, a, cov);
  }
#endif
  fg = srgb_decode(fg);
#else
  fg = clamp(fg, 0.0, 1.0);
#endif

  int mode = blend_mode();
  vec3 out_rgb = blend_out(mode, clamp(bg.rgb, 0.0, 1.0), fg);
  if (uni.fx2.w > 0.5) {
    out_color = group_composite(mode, bg, fg, a, out_rgb);
  } else {
    out_color = vec4(clamp(apply_blend(mode, bg.rgb, fg, a, out_rgb), 0.0, 1.0), 1.0);
  }
}
#endif

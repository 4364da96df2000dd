// The colour stage's own operations, spliced into the layer template after the shared helpers:
// the quick grade (STAGE_QUICK_GRADE), the walk over the operation records (with any of
// STAGE_STYLISE, STAGE_COLOUR_OPS and STAGE_NODE_GRADE), the colour grade, HSL bands, tone
// curves, LUT and hue curves (STAGE_COLOUR_OPS) and the node grade (STAGE_NODE_GRADE). Everything
// works in display space. A pipeline without these stages gets pass-through versions, so the
// fragment stage calls quick_grade and colour_chain the same way in every variant.

// Float to uint for counts, codes and flags written by the packing; a value outside 0..hi would
// make the conversion undefined.
uint colour_uint(float x, float hi) { return uint(clamp(x, 0.0, hi)); }

// The two knots around x in a 33-knot table (knot i sits at x = i / 32) and the fraction between.
float knot_t(float x, out uint i, out uint j) {
  float f = clamp(x, 0.0, 1.0) * 32.0;
  float fi = min(floor(f), 32.0);
  i = uint(fi);
  j = min(i + 1u, 32u);
  return f - fi;
}

float wrap_hue(float h) {
  if (h < 0.0) h += 360.0;
  if (h >= 360.0) h -= 360.0;
  return h;
}

// Chroma of an HSL triple and the gate that keeps near-greys from being given a colour.
float chroma_gate(vec3 hsl) {
  float chroma = hsl.y * (1.0 - abs(2.0 * hsl.z - 1.0));
  return smoothstep(0.02, 0.12, chroma);
}

// One cube of the layer's LUT atlas: x and y hit texel centres, z stays inside the slice's own
// planes, so the trilinear filter never mixes two cubes.
vec3 lut_sample(vec3 c, float slice) {
  vec3 dims = vec3(textureSize(sampler3D(lut_tex, samp), 0));
  float n = max(dims.x, 1.0);
  float k = max(floor(dims.z / n), 1.0);
  c = clamp(c, 0.0, 1.0);
  vec3 t = vec3(c.rg * (n - 1.0) / n + 0.5 / n, (slice * n + c.b * (n - 1.0) + 0.5) / (k * n));
  return textureLod(sampler3D(lut_tex, samp), t, 0.0).rgb;
}

// ---- Quick grade -------------------------------------------------------------------------------

#ifdef STAGE_QUICK_GRADE

vec3 quick_grade(vec3 fg) {
  vec4 g = uni.grade;  // brightness, contrast, saturation, temperature
  // At identity the colour passes exactly, so a layer gives the same bytes in every variant.
  if (g == vec4(1.0, 1.0, 1.0, 0.0)) return fg;
  fg = (fg - 0.5) * g.y + 0.5;
  fg = fg * g.x;
  float l = dot(fg, LUMA3);
  fg = l + (fg - l) * g.z;
  fg += vec3(g.w, 0.0, -g.w);
  return clamp(fg, 0.0, 1.0);
}

#else

vec3 quick_grade(vec3 fg) { return fg; }

#endif

// ---- The simple operations ---------------------------------------------------------------------

#ifdef STAGE_COLOUR_OPS

float curve_sample(float x, uint ch) {
  uint i, j;
  float t = knot_t(x, i, j);
  float a = uni.curve[i][ch];
  return clamp(a + (uni.curve[j][ch] - a) * t, 0.0, 1.0);
}

float hue_curve_sample(float x, uint ch) {
  uint i, j;
  float t = knot_t(x, i, j);
  float a = uni.hue_curve[i][ch];
  return clamp(a + (uni.hue_curve[j][ch] - a) * t, 0.0, 1.0);
}

vec3 op_color_grade(vec3 fg) {
  fg = max(fg * uni.cg2.rgb + uni.cg0.rgb, 0.0);
  fg = pow(fg, 1.0 / max(uni.cg1.rgb, vec3(0.01)));
  float l = dot(fg, LUMA3);
  fg = l + (fg - l) * uni.cg0.w;
  float t = uni.cg1.w, g = uni.cg2.w;
  fg += vec3(t, -0.5 * t, -t) + vec3(0.5 * g, -0.5 * g, 0.5 * g);
  return clamp(fg, 0.0, 1.0);
}

const float HSL_CENTRES[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 280.0, 320.0);

// HSL bands (code 8) and hue curves (code 11) share one round trip through HSL: a CPU device runs
// every operation's body for each record of the chain, so two round trips would cost it twice.
vec3 op_hsl_domain(uint code, vec3 fg) {
  vec3 hsl = rgb_to_hsl(fg);
  float gate = chroma_gate(hsl);
  float y = luma(fg);
  bool bands = code == OP_HSL;

  // Bands: weighted sums of each band's (hue, sat, lum) changes, not normalised.
  vec3 d = vec3(0.0);
  for (int b = 0; b < 8; ++b) {
    float dist = abs(hsl.x - HSL_CENTRES[b]);
    dist = min(dist, 360.0 - dist);
    float w = 1.0 - smoothstep(0.0, 35.0, dist);
    int k = 3 * b;
    d += w * vec3(uni.hsl[k / 4][k % 4], uni.hsl[(k + 1) / 4][(k + 1) % 4],
                  uni.hsl[(k + 2) / 4][(k + 2) % 4]);
  }
  // Curves: hue shift, saturation factor and lightness change at the pixel's hue.
  float x = hsl.x / 360.0;
  vec3 c = vec3((hue_curve_sample(x, 0u) - 0.5) * 120.0, 2.0 * hue_curve_sample(x, 1u) - 1.0,
                hue_curve_sample(x, 2u) - 0.5);
  vec3 change = bands ? vec3(d.x, d.y, 0.5 * d.z) : c;  // degrees, saturation factor - 1, lum

  // With a gate of 0 these three steps leave the pixel as it is, as skipping them would.
  hsl.x = wrap_hue(hsl.x + change.x * gate);
  hsl.y = clamp(hsl.y * (1.0 + change.y * gate), 0.0, 1.0);
  hsl.z = clamp(hsl.z + change.z * gate, 0.0, 1.0);
  if (!bands) hsl.y = clamp(hsl.y * 2.0 * hue_curve_sample(y, 3u), 0.0, 1.0);
  vec3 out_rgb = clamp(hsl_to_rgb(hsl.x, hsl.y, hsl.z), 0.0, 1.0);
  // A pixel the bands cannot colour is left exactly as it was.
  return bands && !(gate > 0.0) ? fg : out_rgb;
}

vec3 op_tone_curve(vec3 fg) {
  vec3 m = vec3(curve_sample(fg.r, 0u), curve_sample(fg.g, 0u), curve_sample(fg.b, 0u));
  return vec3(curve_sample(m.r, 1u), curve_sample(m.g, 2u), curve_sample(m.b, 3u));
}

#endif

// ---- Node grade --------------------------------------------------------------------------------

#ifdef STAGE_NODE_GRADE

// Row i of a node block: `second` picks nodes_b (nodes 4..7) over nodes_a. Every caller passes a
// constant, so once the functions are inlined each read touches one block only.
vec4 gn(bool second, uint i) {
  return second ? nodes_b.v[min(i, 515u)] : nodes_a.v[min(i, 515u)];
}

// Knot read of a node's table whose first row is `row`.
float node_curve(bool second, uint row, float x, uint ch) {
  uint i, j;
  float t = knot_t(x, i, j);
  float a = gn(second, row + i)[ch];
  return clamp(a + (gn(second, row + j)[ch] - a) * t, 0.0, 1.0);
}

float hue_window(float h, float center, float width, float soft) {
  float d = abs(h - center);
  d = min(d, 360.0 - d);
  if (d <= width * 0.5) return 1.0;
  if (soft <= 0.0) return 0.0;
  return clamp(1.0 - (d - width * 0.5) / soft, 0.0, 1.0);
}

// Window over x with plateau low..high and linear fall-offs (0 wide: a hard edge).
float trapezoid(float x, vec4 r) {
  if (x < r.x) return r.z <= 0.0 ? 0.0 : clamp((x - (r.x - r.z)) / r.z, 0.0, 1.0);
  if (x > r.y) return r.w <= 0.0 ? 0.0 : clamp((r.y + r.w - x) / r.w, 0.0, 1.0);
  return 1.0;
}

struct Qualifier {
  vec4 hue;  // center, width, softness, key blur
  vec4 sat;
  vec4 lum;
  uint flags;
};

float node_qual_at(Qualifier q, vec3 c) {
  vec3 hsl = rgb_to_hsl(c);
  // A fully saturated colour must not fall out of a window that ends at 1 by a rounding step.
  hsl.y = min(hsl.y, 1.0);
  float k = 1.0;
  if ((q.flags & NF_QUAL_HUE) != 0u) k *= hue_window(hsl.x, q.hue.x, q.hue.y, q.hue.z);
  if ((q.flags & NF_QUAL_SAT) != 0u) k *= trapezoid(hsl.y, q.sat);
  if ((q.flags & NF_QUAL_LUM) != 0u) k *= trapezoid(hsl.z, q.lum);
  return k;
}

// The qualifier key over the ungraded picture; its blur re-samples the source (through the
// layer's disk blur) around the pixel, so the key can be soft in a single pass.
float node_qual_key(bool second, uint b, uint flags, vec3 pre_grade, vec2 suv, vec2 px) {
  Qualifier q = Qualifier(gn(second, b + NV_Q_HUE), gn(second, b + NV_Q_SAT),
                          gn(second, b + NV_Q_LUM), flags);
  float blur = q.hue.w;
  float k = node_qual_at(q, pre_grade);
  // No taps without a blur: the loop count, not a branch, keeps the unblurred key cheap.
  int n = blur > 0.0 ? blur_taps(blur) : 0;
  float sum = 0.0;
  for (int i = 0; i < min(n, BLUR_MAX_TAPS); ++i) {
#ifdef STAGE_SAMPLING
    vec4 s = sample_blurred(suv + disk_tap(i, n, blur) * px, px, uni.fx0.x);
#else
    vec4 s = src_sample(suv + disk_tap(i, n, blur) * px);  // no disk blur without the stage
#endif
    sum += node_qual_at(q, srgb_encode(clamp(s.rgb, 0.0, 1.0)));
  }
  if (n > 0) k = (k + sum) / float(n + 1);
  vec4 clean = gn(second, b + NV_Q_CLEAN);
  if (clean.x > 0.0 || clean.y > 0.0)
    k = smoothstep(clean.x, max(1.0 - clean.y, clean.x + 0.001), k);
  return clamp(k, 0.0, 1.0);
}

vec2 polygon_point(bool second, uint b, uint i) {
  vec4 r = gn(second, b + NV_POLYGON + i / 2u);
  return ((i & 1u) == 0u ? r.xy : r.zw) * src_size();
}

// Signed distance to the node's polygon in source pixels, negative inside (even-odd, so any
// outline works, convex or not).
float poly_sdf(bool second, uint b, uint n, vec2 q) {
  float d = 1e12;
  float sgn = 1.0;
  vec2 vj = polygon_point(second, b, n - 1u);
  for (uint i = 0u; i < n; ++i) {
    vec2 vi = polygon_point(second, b, i);
    vec2 e = vj - vi;
    vec2 w = q - vi;
    vec2 c = w - e * clamp(dot(w, e) / max(dot(e, e), 1e-6), 0.0, 1.0);
    d = min(d, dot(c, c));
    bool c1 = q.y >= vi.y, c2 = q.y < vj.y, c3 = e.x * w.y > e.y * w.x;
    if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) sgn = -sgn;
    vj = vi;
  }
  return sgn * sqrt(d);
}

float node_windows(bool second, uint b, uint count, uint points, vec2 suv) {
  vec2 size = src_size();
  vec2 at = suv * size;
  float min_side = min(size.x, size.y);
  bool has_add = false;
  float add = 0.0, sub = 1.0;
  for (uint w = 0u; w < count; ++w) {
    vec4 r0 = gn(second, b + NV_WINDOWS + 2u * w);       // shape, cx, cy, rotation
    vec4 r1 = gn(second, b + NV_WINDOWS + 2u * w + 1u);  // w, h, softness, mode
    vec2 centre = r0.yz * size;
    vec2 half_size = max(r1.xy * size * 0.5, vec2(0.001));
    vec2 p = rotate(at - centre, -r0.w);
    float dist, feather;
    if (r0.x < 1.5) {
      vec2 q = abs(p) - half_size;
      dist = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0);
      feather = r1.z * min(half_size.x, half_size.y) * 2.0;
    } else if (r0.x < 2.5) {
      dist = (length(p / half_size) - 1.0) * min(half_size.x, half_size.y);
      feather = r1.z * min(half_size.x, half_size.y) * 2.0;
    } else if (r0.x < 3.5) {
      dist = p.y;
      feather = r1.z * min_side;
    } else {
      // With fewer than three points there is no outline: nothing is inside.
      dist = points >= 3u ? poly_sdf(second, b, points, centre + p) : 1.0;
      feather = points >= 3u ? r1.z * min_side : 0.0;
    }
    float cov = soft_edge(dist, feather);
    if (r1.w > 0.5) {
      sub *= 1.0 - cov;
    } else {
      has_add = true;
      add = max(add, cov);
    }
  }
  if (!has_add) add = 1.0;
  return clamp(add * sub, 0.0, 1.0);
}

// One node's corrections on its input c. `detail_lo` is the local luma around the pixel, the
// same for every node, so it is read once per grade.
vec3 grade_node_apply(bool second, uint b, uint flags, vec3 c, vec3 pre_grade, float detail_lo) {
  float l_in = dot(c, LUMA3);
  vec4 lift = gn(second, b + NV_LIFT);      // lift rgb, contrast
  vec4 gamma = gn(second, b + NV_GAMMA);    // gamma rgb, pivot
  vec4 gain = gn(second, b + NV_GAIN);      // gain rgb, saturation
  vec4 offset = gn(second, b + NV_OFFSET);  // offset rgb, hue degrees
  vec4 log_h = gn(second, b + NV_LOG_H);    // log highlights rgb, lum_mix
  vec4 boost = gn(second, b + NV_BOOST);    // color_boost, temperature, tint, shadows
  vec4 light = gn(second, b + NV_LIGHT);    // highlights, midtone_detail, lut strength, slice
  bool primaries = (flags & NF_HAS_PRIMARIES) != 0u;

  if (primaries) c = clamp(c + offset.rgb, 0.0, 1.0);
  if ((flags & NF_HAS_LOG) != 0u) {
    vec4 log_s = gn(second, b + NV_LOG_S);  // rgb, low_range
    vec4 log_m = gn(second, b + NV_LOG_M);  // rgb, high_range
    float l = dot(c, LUMA3);
    float ws = 1.0 - smoothstep(log_s.w - 0.1, log_s.w + 0.1, l);
    float wh = smoothstep(log_m.w - 0.1, log_m.w + 0.1, l);
    float wm = max(1.0 - ws - wh, 0.0);
    c = clamp(c + ws * log_s.rgb + wm * log_m.rgb + wh * log_h.rgb, 0.0, 1.0);
  }
  if (primaries) {
    c = (c + lift.rgb * (1.0 - c)) * gain.rgb;
    c = pow(max(c, 0.0), 1.0 / max(gamma.rgb, vec3(0.01)));
    c = clamp((c - gamma.w) * lift.w + gamma.w, 0.0, 1.0);
    float t = boost.y, g = boost.z;
    c = clamp(c + vec3(t, -0.5 * t, -t) + vec3(0.5 * g, -0.5 * g, 0.5 * g), 0.0, 1.0);
  }
  if ((flags & NF_HAS_CURVES) != 0u) {
    uint r = b + NV_CURVE;
    vec3 m = vec3(node_curve(second, r, c.r, 0u), node_curve(second, r, c.g, 0u),
                  node_curve(second, r, c.b, 0u));
    c = vec3(node_curve(second, r, m.r, 1u), node_curve(second, r, m.g, 2u),
             node_curve(second, r, m.b, 3u));
  }
  if ((flags & NF_HAS_HUE_CURVES) != 0u) {
    uint r = b + NV_HUE_CURVE;
    vec3 hsl = rgb_to_hsl(c);
    float gate = chroma_gate(hsl);
    float y = luma(c);
    if (gate > 0.0) {
      float x = hsl.x / 360.0;
      float dh = (node_curve(second, r, x, 0u) - 0.5) * 120.0;
      float ks = 2.0 * node_curve(second, r, x, 1u);
      float dl = node_curve(second, r, x, 2u) - 0.5;
      hsl.x = wrap_hue(hsl.x + dh * gate);
      hsl.y = clamp(hsl.y * (1.0 + (ks - 1.0) * gate), 0.0, 1.0);
      hsl.z = clamp(hsl.z + dl * gate, 0.0, 1.0);
    }
    hsl.y = clamp(hsl.y * 2.0 * node_curve(second, r, y, 3u), 0.0, 1.0);
    hsl.y = clamp(hsl.y * 2.0 * node_curve(second, b + NV_SAT_CURVE, hsl.y, 0u), 0.0, 1.0);
    c = clamp(hsl_to_rgb(hsl.x, hsl.y, hsl.z), 0.0, 1.0);
  }
  if (primaries) {
    float l = dot(c, LUMA3);
    c = l + (c - l) * gain.w;
    if (boost.x != 0.0) {
      vec3 hsl = rgb_to_hsl(c);
      float chroma = hsl.y * (1.0 - abs(2.0 * hsl.z - 1.0));
      l = dot(c, LUMA3);
      c = l + (c - l) * (1.0 + boost.x * (1.0 - chroma));
    }
    c = clamp(c, 0.0, 1.0);
    if (offset.w != 0.0) c = clamp(hue_rotation(offset.w) * c, 0.0, 1.0);
  }
  if ((flags & NF_HAS_LIGHT) != 0u) {
    c = light_tones(c, light.x, boost.w);
    if (light.y != 0.0)
      c = clamp(c + light.y * 1.5 * (dot(pre_grade, LUMA3) - detail_lo), 0.0, 1.0);
  }
  if ((flags & NF_HAS_LUT) != 0u) c = mix(c, lut_sample(c, light.w), light.z);
  if (log_h.w < 1.0) {
    vec3 relumed = clamp(c + (l_in - dot(c, LUMA3)), 0.0, 1.0);
    c = clamp(relumed + (c - relumed) * log_h.w, 0.0, 1.0);
  }
  return c;
}

// The running state of the node graph.
struct NodeRun {
  vec3 acc;        // the running output
  vec3 group_in;   // the input the current run shares
  float prev_key;  // the key of the last enabled node
  bool viewed;     // a node's key replaced the picture: no later node runs
};

// Node `ni` of the graph, held at row b of the first (second = false) or second block.
void grade_node(inout NodeRun run, bool second, uint b, uint ni, uint view, vec3 pre_grade,
                vec2 suv, vec2 px, float detail_lo) {
  vec4 head = gn(second, b + NV_FLAGS);  // flags, mix, window count, polygon point count
  uint flags = colour_uint(head.x, 65535.0);
  if (run.viewed || (flags & NF_ENABLED) == 0u) return;
  bool parallel = (flags & NF_PARALLEL) != 0u;
  bool layered = (flags & NF_LAYER) != 0u;
  if (!parallel && !layered) run.group_in = run.acc;
  vec3 nin = run.group_in;

  float key = 1.0;
  if ((flags & NF_FROM_PREVIOUS) != 0u) {
    key = 1.0 - run.prev_key;
  } else {
    if ((flags & NF_HAS_QUALIFIER) != 0u)
      key *= node_qual_key(second, b, flags, pre_grade, suv, px);
    if ((flags & NF_HAS_WINDOWS) != 0u) {
      uint count = colour_uint(head.z, 4.0);
      uint points = colour_uint(head.w, 16.0);
      key *= node_windows(second, b, count, points, suv);
    }
  }
  if ((flags & NF_KEY_INVERT) != 0u) key = 1.0 - key;
  run.prev_key = key;
  if (view == ni + 1u) {
    run.acc = vec3(key);
    run.viewed = true;
    return;
  }
  float k = clamp(key * head.y, 0.0, 1.0);
  vec3 res = grade_node_apply(second, b, flags, nin, pre_grade, detail_lo);
  if (parallel) {
    run.acc = clamp(run.acc + k * (res - nin), 0.0, 1.0);
  } else if (layered) {
    run.acc = clamp(run.acc + k * (res - run.acc), 0.0, 1.0);
  } else {
    run.acc = clamp(nin + k * (res - nin), 0.0, 1.0);
  }
}

bool node_wants_detail(bool second, uint b) {
  uint flags = colour_uint(gn(second, b + NV_FLAGS).x, 65535.0);
  return (flags & (NF_ENABLED | NF_HAS_LIGHT)) == (NF_ENABLED | NF_HAS_LIGHT) &&
         gn(second, b + NV_LIGHT).y != 0.0;
}

// The node graph of operation header h (node count, viewed node + 1) over the running colour.
// Nodes 0..3 and 4..7 run in two loops, each reading its own block.
vec3 node_grade(vec4 h, vec3 fg, vec3 pre_grade, vec2 suv, vec2 px, inout bool grade_view) {
  uint nodes = colour_uint(h.y, float(MAX_NODES));
  uint view = colour_uint(h.z, float(MAX_NODES + 1u));
  uint first = min(nodes, NODES_PER_HALF);

  // Midtone detail compares with the local luma around the pixel, the same for every node, so
  // it is read once; its taps are skipped by count when no node asks for it.
  bool detail = false;
  for (uint ni = 0u; ni < first; ++ni) detail = detail || node_wants_detail(false, ni * NODE_VEC4S);
  for (uint ni = first; ni < nodes; ++ni)
    detail = detail || node_wants_detail(true, (ni - NODES_PER_HALF) * NODE_VEC4S);
  vec2 size = src_size();
  float detail_lo = local_luma_taps(suv, px, 0.01 * max(size.x, size.y), detail ? 24 : 0);

  NodeRun run = NodeRun(fg, fg, 1.0, false);
  for (uint ni = 0u; ni < first; ++ni)
    grade_node(run, false, ni * NODE_VEC4S, ni, view, pre_grade, suv, px, detail_lo);
  for (uint ni = first; ni < nodes; ++ni) {
    grade_node(run, true, (ni - NODES_PER_HALF) * NODE_VEC4S, ni, view, pre_grade, suv, px,
               detail_lo);
  }
  grade_view = grade_view || run.viewed;
  return run.acc;
}

#endif

// ---- The operation walk ------------------------------------------------------------------------

#if defined(STAGE_COLOUR_OPS) || defined(STAGE_NODE_GRADE) || defined(STAGE_STYLISE)

// Operations first..end-1 of the chain except the node grade.
vec3 run_ops(uint first, uint end, vec3 fg, vec3 pre_grade, vec2 suv, vec2 px) {
  for (uint i = first; i < end; ++i) {
    vec4 h = uni.ops[2u * i];
    vec4 p = uni.ops[2u * i + 1u];
    uint code = colour_uint(h.x, 255.0);
#ifdef STAGE_COLOUR_OPS
    if (code == OP_COLOR_GRADE) fg = op_color_grade(fg);
    else if (code == OP_HSL || code == OP_HUE_CURVES) fg = op_hsl_domain(code, fg);
    else if (code == OP_TONE_CURVE) fg = op_tone_curve(fg);
    else if (code == OP_LUT) fg = mix(fg, lut_sample(fg, 0.0), h.y);
#endif
    fg = stylise_op(code, fg, h, p, pre_grade, suv, px);  // itself empty without STAGE_STYLISE
  }
  return fg;
}

vec3 colour_chain(vec3 fg, vec3 pre_grade, vec2 suv, vec2 px, inout bool grade_view) {
  uint n = colour_uint(uni.fx6.w, float(MAX_OPS));
#ifdef STAGE_NODE_GRADE
  // A chain holds at most one node grade (only a clip's last grade effect makes one). It runs
  // between the operations before and after it rather than inside the per-operation body, so a
  // device that executes every branch does not pay for the node graph once per operation.
  uint g = n;
  for (uint i = 0u; i < n; ++i) {
    if (g == n && colour_uint(uni.ops[2u * i].x, 255.0) == OP_GRADE) g = i;
  }
  fg = run_ops(0u, g, fg, pre_grade, suv, px);
  if (g < n) fg = node_grade(uni.ops[2u * g], fg, pre_grade, suv, px, grade_view);
  if (!grade_view) fg = run_ops(min(g + 1u, n), n, fg, pre_grade, suv, px);
#else
  fg = run_ops(0u, n, fg, pre_grade, suv, px);
#endif
  return fg;
}

#else

vec3 colour_chain(vec3 fg, vec3 pre_grade, vec2 suv, vec2 px, inout bool grade_view) { return fg; }

#endif

// The vertex stage of every full-screen pass (layer and present), shared by both shaders.
#ifdef PLOVIK_VERTEX
layout(location = 0) out vec2 v_uv;

// Triangle strip (-1,-1), (1,-1), (-1,1), (1,1). Clip space is y-up (the GPU layer flips the
// viewport), so v runs from 0 at the top row to 1 at the bottom one.
void vs_main() {
  int i = gl_VertexIndex;
  vec2 p = vec2(float(i & 1) * 2.0 - 1.0, float((i >> 1) & 1) * 2.0 - 1.0);
  gl_Position = vec4(p, 0.0, 1.0);
  v_uv = vec2(p.x * 0.5 + 0.5, 1.0 - (p.y * 0.5 + 0.5));
}
#endif

// The depth / label renderer: rays through the pixel centres of the projection
// that worldToProjective inverts, intersected with the room's planes and boxes
// and with the body's tapered capsules in their squashed spaces.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace simsensor {
namespace {

// Nearer than this a solid is behind or touching the sensor: not drawn.
constexpr float kNearestSolidMm = 100;

// Ray directions of the depth pixels, from the inverse of worldToProjective:
// pixel (u, v) sees the points Z * (dx[u], dy[v], 1).
struct Rays {
  float dx[kDepthWidth];
  float dy[kDepthHeight];
  float coeffX, coeffY;
  Rays() {
    coeffX = float(kDepthWidth / (std::tan(kHorizontalFov / 2) * 2));
    coeffY = float(kDepthHeight / (std::tan(kVerticalFov / 2) * 2));
    for (int u = 0; u < kDepthWidth; ++u) dx[u] = (u - kDepthWidth / 2) / coeffX;
    for (int v = 0; v < kDepthHeight; ++v) dy[v] = (kDepthHeight / 2 - v) / coeffY;
  }
};
const Rays& rays() {
  static const Rays r;
  return r;
}

float dot3(const float* p, const float* q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; }

// A tapered capsule ready for rays from the origin (the intersection of a ray
// with the hull of two spheres, after Quilez's rounded-cone formulation).
struct Caster {
  float m[9];
  float a[3], b[3], ba[3];
  float ra, rb, rr, m0, m1, m5, m7, d2, k0;
  bool sphere;

  explicit Caster(const Solid& s) {
    std::copy(s.toLocal, s.toLocal + 9, m);
    std::copy(s.a, s.a + 3, a);
    std::copy(s.b, s.b + 3, b);
    for (int i = 0; i < 3; ++i) ba[i] = b[i] - a[i];
    ra = s.ra;
    rb = s.rb;
    rr = ra - rb;
    const float oa[3] = {-a[0], -a[1], -a[2]};
    const float ob[3] = {-b[0], -b[1], -b[2]};
    m0 = dot3(ba, ba);
    m1 = dot3(ba, oa);
    m5 = dot3(oa, oa);
    m7 = dot3(ob, ob);
    d2 = m0 - rr * rr;
    k0 = d2 * m5 - m1 * m1 + 2 * m1 * rr * ra - m0 * ra * ra;
    sphere = d2 <= 1e-3f * m0 || m0 < 1e-6f;
  }

  // Z (mm) where the ray Z * (dx, dy, 1) enters the solid, or a negative value.
  float depth(float dx, float dy) const {
    float d[3] = {m[0] * dx + m[1] * dy + m[2], m[3] * dx + m[4] * dy + m[5], m[6] * dx + m[7] * dy + m[8]};
    const float len = std::sqrt(dot3(d, d));
    const float inv = 1 / len;
    d[0] *= inv, d[1] *= inv, d[2] *= inv;
    // oa = -a, ob = -b: the ray starts at the origin.
    const float m3 = -dot3(d, a);
    const float m6 = -dot3(d, b);
    float t;
    if (!sphere) {
      const float m2 = dot3(ba, d);
      const float k2 = d2 - m2 * m2;
      const float k1 = d2 * m3 - m1 * m2 + m2 * rr * ra;
      const float h = k1 * k1 - k0 * k2;
      if (h < 0) return -1;
      if (k2 > 1e-9f) {
        t = (-std::sqrt(h) - k1) / k2;
        const float y = m1 - ra * rr + t * m2;
        if (y > 0 && y < d2) return t * inv;
      }
    }
    // The end spheres.
    t = std::numeric_limits<float>::infinity();
    const float h1 = m3 * m3 - m5 + ra * ra;
    if (h1 > 0) t = -m3 - std::sqrt(h1);
    if (!sphere) {
      const float h2 = m6 * m6 - m7 + rb * rb;
      if (h2 > 0) t = std::min(t, -m6 - std::sqrt(h2));
    }
    return t > 0 && t < std::numeric_limits<float>::infinity() ? t * inv : -1;
  }
};

}  // namespace

uint16_t toDepth(float zMm) {
  if (!(zMm > 0)) return 0;
  float rounded = std::round(zMm);
  return rounded >= kMaxDepth ? 0 : uint16_t(rounded);
}

void renderRoom(const Room& room, uint16_t* depth) {
  const Rays& r = rays();
  const Point3 eye{0, room.mount.heightMm, 0};
  const float inf = std::numeric_limits<float>::infinity();
  for (int v = 0; v < kDepthHeight; ++v) {
    for (int u = 0; u < kDepthWidth; ++u) {
      // The pixel's ray in room coordinates; t scales (dx, dy, 1), so t is Z.
      const Point3 p1 = cameraToRoom(room.mount, {r.dx[u], r.dy[v], 1});
      const float d[3] = {p1.x - eye.x, p1.y - eye.y, p1.z - eye.z};
      const float o[3] = {eye.x, eye.y, eye.z};
      // Inside the room every ray leaves it through the nearest plane it heads for.
      float t = inf;
      if (d[1] < 0) t = std::min(t, -o[1] / d[1]);
      if (room.ceilingY > 0 && d[1] > 0) t = std::min(t, (room.ceilingY - o[1]) / d[1]);
      if (d[2] > 0) t = std::min(t, (room.backWallZ - o[2]) / d[2]);
      if (room.sideWallX > 0 && d[0] != 0) t = std::min(t, ((d[0] > 0 ? room.sideWallX : -room.sideWallX) - o[0]) / d[0]);
      for (const Box& b : room.furniture) {
        const float lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
        float tn = 0, tf = inf;
        for (int k = 0; k < 3 && tn <= tf; ++k) {
          if (d[k] == 0) {
            if (o[k] < lo[k] || o[k] > hi[k]) tf = -1;
            continue;
          }
          float t0 = (lo[k] - o[k]) / d[k], t1 = (hi[k] - o[k]) / d[k];
          if (t0 > t1) std::swap(t0, t1);
          tn = std::max(tn, t0);
          tf = std::min(tf, t1);
        }
        if (tn <= tf && tn > 0) t = std::min(t, tn);
      }
      depth[size_t(v) * kDepthWidth + u] = t < inf ? toDepth(t) : 0;
    }
  }
}

void drawSolids(const std::vector<Solid>& solids, UserId user, const uint16_t* room, float* zbuffer,
                uint16_t* depth, uint16_t* labels) {
  const Rays& r = rays();
  for (const Solid& s : solids) {
    const Point3 A = s.worldA, B = s.worldB;
    const float rad = s.worldRadius;
    const float nearZ = std::min(A.z, B.z) - rad;
    if (nearZ < kNearestSolidMm) continue;
    // Screen bound: a point within rad of the axis projects within
    // coeff * rad * (1 + |X/Z|) / (Z - rad) pixels of the axis' projection.
    const Point3 pa = worldToProjective(A), pb = worldToProjective(B);
    const float slope = 1 + std::max({std::fabs(A.x / A.z), std::fabs(B.x / B.z), std::fabs(A.y / A.z),
                                      std::fabs(B.y / B.z)});
    const float reach = std::max(r.coeffX, r.coeffY) * rad * slope / nearZ + 1;
    const int u0 = std::max(0, int(std::floor(std::min(pa.x, pb.x) - reach)));
    const int u1 = std::min(kDepthWidth - 1, int(std::ceil(std::max(pa.x, pb.x) + reach)));
    const int v0 = std::max(0, int(std::floor(std::min(pa.y, pb.y) - reach)));
    const int v1 = std::min(kDepthHeight - 1, int(std::ceil(std::max(pa.y, pb.y) + reach)));
    if (u0 > u1 || v0 > v1) continue;
    const Caster c(s);
    const float ex = pb.x - pa.x, ey = pb.y - pa.y, ee = ex * ex + ey * ey;
    const float reach2 = reach * reach;
    for (int v = v0; v <= v1; ++v) {
      for (int x = u0; x <= u1; ++x) {
        // Pixels farther from the projected axis than the reach cannot be hit.
        const float qx = x - pa.x, qy = v - pa.y;  // pixel x samples projective x
        const float t = ee > 0 ? std::clamp((qx * ex + qy * ey) / ee, 0.0f, 1.0f) : 0.0f;
        const float fx = qx - t * ex, fy = qy - t * ey;
        if (fx * fx + fy * fy > reach2) continue;
        const float z = c.depth(r.dx[x], r.dy[v]);
        const size_t p = size_t(v) * kDepthWidth + x;
        if (z <= 0 || z >= zbuffer[p]) continue;
        const uint16_t d = toDepth(z);
        if (d == 0 || (room[p] != 0 && d >= room[p])) continue;  // hidden by the room or its furniture
        zbuffer[p] = z;
        depth[p] = d;
        labels[p] = user;
      }
    }
  }
}

}  // namespace simsensor

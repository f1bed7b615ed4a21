// Floor plane by RANSAC. Hypotheses are planes through three sample points
// whose normal is within kMaxTiltRad of the sensor's up axis; a hypothesis
// scores its inliers minus a penalty for points below it, so a table top or
// a seat (points below them) loses to the floor. The last estimate competes
// as one more hypothesis, which keeps the plane steady from frame to frame.
#include "floor.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {
namespace {

constexpr float kMaxTiltRad = 0.6f;        // ~35°: sensor tilt plus roll we accept
constexpr int kSampleStride = 2;           // every 2nd grid cell each way: ~4800 points at 640x480
constexpr float kMaxSampleDepthMm = 7000;  // farther points are too noisy to help
constexpr int kHypotheses = 24;            // per frame, besides the last estimate...
constexpr int kSearchHypotheses = 96;      // ...or while no floor is known
constexpr int kLowPerColumn = 3;           // RANSAC draws from the lowest samples of each column: floor, mostly
constexpr int kScoreStride = 4;            // hypotheses are scored on every 4th sample
constexpr int kMinInliers = 60;            // of all samples: less is no floor in view
constexpr float kBelowMarginMm = 120;
constexpr int kNormalReach = 3;            // grid cells each way for a sample's surface normal
constexpr float kMaxSurfaceTiltRad = 0.75f;  // ~43°: a floor sample's surface is at most this far from the sensor's up      // farther below the plane than this counts against it

float inlierBand(float z) { return 8.0f + 2.0f * depthNoiseMm(z); }

float distance(const Plane& p, const Vec3& v) {
  return p.normal.x * v.x + p.normal.y * v.y + p.normal.z * v.z + p.offset;
}

bool planeThrough(const Vec3& a, const Vec3& b, const Vec3& c, Plane* out) {
  const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
  Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  if (len < 1e-3f) return false;
  if (n.y < 0) n = {-n.x, -n.y, -n.z};
  n = {n.x / len, n.y / len, n.z / len};
  if (n.y < std::cos(kMaxTiltRad)) return false;
  out->normal = n;
  out->offset = -(n.x * a.x + n.y * a.y + n.z * a.z);
  out->valid = true;
  return true;
}

}  // namespace

FloorFinder::FloorFinder() { reset(); }

void FloorFinder::reset() {
  plane_ = Plane{};
  rng_ = 0x2545F491u;
}

FloorFinder::Score FloorFinder::score(const Plane& p, int stride) const {
  Score s;
  for (size_t i = 0; i < samples_.size(); i += stride) {
    const Vec3& v = samples_[i];
    const float d = distance(p, v), band = inlierBand(v.z);
    if (std::fabs(d) < band) s.inliers += flat_[i];
    else if (d < -(band + kBelowMarginMm)) ++s.below;
  }
  return s;
}

bool FloorFinder::refit(Plane* p, float bandScale) const {
  // y = a x + b z + c by least squares: the floor is never far from level.
  double sxx = 0, sxz = 0, szz = 0, sx = 0, sz = 0, n = 0, sxy = 0, szy = 0, sy = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const Vec3& v = samples_[i];
    if (!flat_[i] || std::fabs(distance(*p, v)) >= bandScale * inlierBand(v.z)) continue;
    sxx += double(v.x) * v.x; sxz += double(v.x) * v.z; szz += double(v.z) * v.z;
    sx += v.x; sz += v.z; n += 1;
    sxy += double(v.x) * v.y; szy += double(v.z) * v.y; sy += v.y;
  }
  if (n < kMinInliers) return false;
  // Solve [sxx sxz sx; sxz szz sz; sx sz n] [a b c]' = [sxy szy sy]' (Cramer's rule).
  const double m[3][3] = {{sxx, sxz, sx}, {sxz, szz, sz}, {sx, sz, n}};
  const double r[3] = {sxy, szy, sy};
  auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  if (std::fabs(d) < 1e-9) return false;
  double sol[3];
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
    sol[k] = det3(mk) / d;
  }
  // y - a x - b z - c = 0
  const double len = std::sqrt(sol[0] * sol[0] + 1 + sol[1] * sol[1]);
  Plane out;
  out.normal = {float(-sol[0] / len), float(1 / len), float(-sol[1] / len)};
  out.offset = float(-sol[2] / len);
  out.valid = true;
  if (out.normal.y < std::cos(kMaxTiltRad)) return false;
  *p = out;
  return true;
}

const Plane& FloorFinder::update(const DepthGrid& grid) {
  if (samples_.capacity() == 0) {
    samples_.reserve(size_t(grid.width / kSampleStride + 1) * (grid.height / kSampleStride + 1));
    low_.reserve(size_t(grid.width / kSampleStride + 1) * kLowPerColumn);
    flat_.reserve(samples_.capacity());
  }
  samples_.clear();
  flat_.clear();
  const float minUp = std::cos(kMaxSurfaceTiltRad);
  const int r = kNormalReach, w = grid.width;
  for (int y = 0; y < grid.height; y += kSampleStride)
    for (int x = 0; x < grid.width; x += kSampleStride) {
      const int i = y * w + x;
      if (grid.z[i] == 0 || grid.z[i] > kMaxSampleDepthMm) continue;
      if (samples_.size() == samples_.capacity()) continue;
      // The surface normal from the cells around: walls and the fronts of things are not floor.
      bool flat = false;
      if (x >= r && y >= r && x + r < w && y + r < grid.height && grid.z[i - r] && grid.z[i + r] &&
          grid.z[i - r * w] && grid.z[i + r * w]) {
        const Vec3 &a = grid.points[i - r], &b = grid.points[i + r], &c = grid.points[i - r * w], &d = grid.points[i + r * w];
        const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{d.x - c.x, d.y - c.y, d.z - c.z};
        const Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        flat = len > 0 && std::fabs(n.y) >= minUp * len;
      }
      samples_.push_back(grid.points[i]);
      flat_.push_back(flat);
    }
  if (samples_.size() < size_t(kMinInliers)) return plane_;

  Plane best;
  long bestValue = -1;
  if (plane_.valid) {
    best = plane_;
    bestValue = score(plane_, kScoreStride).value();
  }
  // The lowest few samples of each column (lowest = smallest Y, the sensor's
  // down; tilt changes that only a little) are floor unless someone's feet hide it.
  low_.clear();
  for (int x = 0; x < grid.width; x += kSampleStride) {
    int found = 0;
    for (int y = grid.height - 1 - (grid.height - 1) % kSampleStride; y >= 0 && found < kLowPerColumn; y -= kSampleStride) {
      const int i = y * grid.width + x;
      if (grid.z[i] == 0 || grid.z[i] > kMaxSampleDepthMm) continue;
      if (low_.size() < low_.capacity()) low_.push_back(grid.points[i]);
      ++found;
    }
  }
  if (low_.size() < 3) return plane_;
  const uint32_t count = uint32_t(low_.size());
  auto next = [this]() {  // xorshift32: cheap and reproducible
    rng_ ^= rng_ << 13; rng_ ^= rng_ >> 17; rng_ ^= rng_ << 5;
    return rng_;
  };
  const int hypotheses = plane_.valid ? kHypotheses : kSearchHypotheses;
  for (int h = 0; h < hypotheses; ++h) {
    Plane p;
    if (!planeThrough(low_[next() % count], low_[next() % count], low_[next() % count], &p)) continue;
    const long v = score(p, kScoreStride).value();
    if (v > bestValue) bestValue = v, best = p;
  }
  if (!best.valid) return plane_;
  // Refit, then again on a narrower band: the wall's foot must not tip the plane.
  if (!refit(&best, 1.0f) || !refit(&best, 0.5f) || !refit(&best, 0.3f)) return plane_;
  const Score final = score(best, 1);
  if (final.inliers < kMinInliers || final.value() <= 0) return plane_;
  plane_ = best;
  return plane_;
}

}  // namespace skeltrack

// User point clouds for the skeleton stages.
#include "cloud.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

namespace {
// Pixels within this depth of a sample's own are the same surface: a few
// times the camera's noise at that depth (a Kinect-class sensor's spread
// grows with the square of the distance, about 25 mm at 4 m).
constexpr float kSameSurfaceMm = 30;
constexpr float kSameSurfacePerMm2 = 5e-6f;  // per mm^2 of depth
// Nearer than this the noise (under 10 mm) is below what the fit resolves and
// a sample is its own pixel; measured on the tuning scenes, averaging nearer
// gained nothing.
constexpr float kAverageFromMm = 2500;

// The mean position of the pixels of `user` in the block from (x, y) that lie
// on the same surface as the pixel at (x, y).
Vec3 blockMean(const DepthFrame& frame, const uint16_t* labels, const uint8_t* skip, UserId user, int x, int y,
               int stride) {
  const int w = frame.camera.width, h = frame.camera.height;
  const float centre = float(frame.depth[size_t(y) * w + x]);
  const float tolerance = kSameSurfaceMm + kSameSurfacePerMm2 * centre * centre;
  float depthSum = 0, xSum = 0, ySum = 0;
  int n = 0;
  const int y1 = std::min(h, y + stride), x1 = std::min(w, x + stride);
  for (int by = y; by < y1; ++by) {
    const uint16_t* bl = labels + size_t(by) * w;
    const uint16_t* bd = frame.depth + size_t(by) * w;
    for (int bx = x; bx < x1; ++bx)
      if (bl[bx] == user && bd[bx] && !(skip && skip[size_t(by) * w + bx]) &&
          std::fabs(float(bd[bx]) - centre) < tolerance) {
        depthSum += float(bd[bx]);
        xSum += float(bx);
        ySum += float(by);
        ++n;
      }
  }
  // n >= 1: the pixel at (x, y) itself qualifies.
  return frame.camera.toWorld(xSum / float(n), ySum / float(n), depthSum / float(n));
}
}  // namespace

void extractUserCloud(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user, UserCloud* out,
                      const uint8_t* skip) {
  out->points.clear();
  const int w = frame.camera.width;
  const int stride = std::max(1, int(std::sqrt(float(user.pixels) / kTargetCloudPoints) + 0.5f));
  out->stride = stride;
  Vec3 sum{0, 0, 0};
  for (int y = user.minY; y <= user.maxY; y += stride) {
    const uint16_t* lrow = labels + size_t(y) * w;
    const uint16_t* drow = frame.depth + size_t(y) * w;
    for (int x = user.minX; x <= user.maxX; x += stride) {
      if (lrow[x] != user.id || drow[x] == 0 || (skip && skip[size_t(y) * w + x])) continue;
      if (out->points.size() >= size_t(kMaxCloudPoints)) break;
      // At range the sample stands for its stride x stride block: the mean
      // of the block's pixels of this user on the same surface (noise there
      // is tens of millimetres a pixel; the mean of n pixels has 1/sqrt(n)).
      const float centre = float(drow[x]);
      const Vec3 p = stride > 1 && centre > kAverageFromMm ? blockMean(frame, labels, skip, user.id, x, y, stride)
                                                           : frame.camera.toWorld(float(x), float(y), centre);
      out->points.push_back(p);
      sum = sum + p;
    }
  }
  out->centroid = out->points.empty() ? user.centerOfMass : sum * (1.0f / out->points.size());
  out->cutLeft = user.cutLeft;
  out->cutRight = user.cutRight;
  out->cutTop = user.cutTop;
  out->cutBottom = user.cutBottom;
}

Ground groundFor(const Plane& floor, const UserCloud& cloud) {
  Ground g;
  if (floor.valid) {
    g.up = normalized(floor.normal);
    g.offset = floor.offset;
    return g;
  }
  float lowest = 1e9f;
  for (const Vec3& p : cloud.points) lowest = std::min(lowest, p.y);
  g.offset = cloud.points.empty() ? 0 : -lowest;
  return g;
}

bool frontalView(const UserCloud& cloud, const Ground& g, FrontalView* out) {
  // A few dozen points are the least that a person at the far end of the range gives.
  constexpr size_t kMinPoints = 60;
  if (cloud.points.size() < kMinPoints) return false;
  Vec3 sight = cloud.centroid - g.up * dot(g.up, cloud.centroid);
  out->facing = normalized(sight) * -1.0f;
  out->lateral = normalized(cross(g.up, out->facing));
  float top = -1e9f;
  for (const Vec3& p : cloud.points) top = std::max(top, g.height(p));
  // The centre line from the torso band, below the arms of the calibration pose.
  double sum = 0;
  int n = 0;
  for (const Vec3& p : cloud.points) {
    const float h = g.height(p);
    if (h > 0.5f * top && h < 0.68f * top) {
      sum += dot(out->lateral, p);
      ++n;
    }
  }
  if (n < 10) return false;
  out->centre = float(sum / n);
  float head = -1e9f;
  for (const Vec3& p : cloud.points)
    if (std::fabs(out->side(p)) < 90) head = std::max(head, g.height(p));
  out->headTop = head > 0 ? head : top;
  // Floor point under the centre line, at the depth of the body's middle.
  Vec3 c = cloud.centroid;
  c = c + out->lateral * (out->centre - dot(out->lateral, c));
  out->base = c - g.up * g.height(c);
  return true;
}

}  // namespace skeltrack

namespace skeltrack {

void Silhouette::build(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user) {
  const int w = frame.camera.width, h = frame.camera.height;
  if (cols != w / kSilhouetteStep || rows != h / kSilhouetteStep) {
    cols = w / kSilhouetteStep;
    rows = h / kSilhouetteStep;
    nearest.assign(size_t(cols) * rows, -1);
  }
  constexpr int kHalf = kSilhouetteStep / 2;
  for (int cy = 0; cy < rows; ++cy)
    for (int cx = 0; cx < cols; ++cx) {
      const int i = cy * cols + cx;
      nearest[i] = labels[size_t(cy * kSilhouetteStep + kHalf) * w + cx * kSilhouetteStep + kHalf] == user.id ? i : -1;
    }
  // Two raster passes carrying each neighbour's nearest cell (an approximate
  // Euclidean feature transform; exact enough for a pull direction).
  auto relax = [&](int i, int cx, int cy, int j) {
    const int s = nearest[j];
    if (s < 0) return;
    const int dx = s % cols - cx, dy = s / cols - cy;
    const int cur = nearest[i];
    if (cur >= 0) {
      const int ex = cur % cols - cx, ey = cur / cols - cy;
      if (ex * ex + ey * ey <= dx * dx + dy * dy) return;
    }
    nearest[i] = s;
  };
  for (int cy = 0; cy < rows; ++cy)
    for (int cx = 0; cx < cols; ++cx) {
      const int i = cy * cols + cx;
      if (cx > 0) relax(i, cx, cy, i - 1);
      if (cy > 0) {
        relax(i, cx, cy, i - cols);
        if (cx > 0) relax(i, cx, cy, i - cols - 1);
        if (cx + 1 < cols) relax(i, cx, cy, i - cols + 1);
      }
    }
  for (int cy = rows - 1; cy >= 0; --cy)
    for (int cx = cols - 1; cx >= 0; --cx) {
      const int i = cy * cols + cx;
      if (cx + 1 < cols) relax(i, cx, cy, i + 1);
      if (cy + 1 < rows) {
        relax(i, cx, cy, i + cols);
        if (cx + 1 < cols) relax(i, cx, cy, i + cols + 1);
        if (cx > 0) relax(i, cx, cy, i + cols - 1);
      }
    }
}

}  // namespace skeltrack

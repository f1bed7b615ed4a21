// Filling the shared reduced-resolution depth grid.
#include "grid.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

void DepthGrid::configure(const Camera& cam) {
  const bool same = width > 0 && cam.width == camera.width && cam.height == camera.height &&
                    cam.fovH == camera.fovH && cam.fovV == camera.fovV;
  // Stored before the early return, so camera fields outside the comparison, such as mirrored,
  // still take effect.
  camera = cam;
  if (same) return;
  // 640 pixels give step 4 and 160 cells; below 320 pixels the step stays 1, one cell per pixel.
  step = std::max(1, cam.width / kGridTargetWidth);
  width = cam.width / step;
  height = cam.height / step;
  z.assign(size_t(width) * height, 0);
  points.assign(size_t(width) * height, Vec3{});
  rayX.resize(width);
  rayY.resize(height);
  // Twice the tangent of the half angle is the view's extent at unit depth, so ray times depth
  // gives millimetres.
  const double xz = std::tan(cam.fovH / 2) * 2, yz = std::tan(cam.fovV / 2) * 2;
  // Each cell stands for its block's centre pixel.
  for (int x = 0; x < width; ++x) rayX[x] = float((double(x * step + step / 2) / cam.width - 0.5) * xz);
  // Rows count downwards while Y points up, hence the reversed subtraction.
  for (int y = 0; y < height; ++y) rayY[y] = float((0.5 - double(y * step + step / 2) / cam.height) * yz);
  cellAreaPerZ2 = float(xz / width * yz / height);
  cellPitch = float(xz / width);
}

void DepthGrid::fill(const uint16_t* depth) {
  const int w = camera.width, half = step / 2;
  for (int y = 0; y < height; ++y) {
    const uint16_t* row = depth + size_t(y * step + half) * w;
    const uint16_t* rowAlt = depth + size_t(y * step) * w;
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      uint16_t d = row[x * step + half];
      if (d == 0) d = rowAlt[x * step];  // a hole at the centre: try the block's corner
      z[i] = d;
      // A cell with both pixels empty gets the point (0, 0, 0), so z must be checked first.
      points[i] = {rayX[x] * d, rayY[y] * d, float(d)};
    }
  }
}

}  // namespace skeltrack

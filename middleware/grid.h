// The reduced-resolution view of a depth frame that the user stages share:
// one cell per step x step block of pixels, its depth and its real-world
// point. users.cpp fills it once per frame; floor, background and
// segmentation read it. Working at a quarter of 640x480 keeps the stages
// within their per-frame budget; labels are upsampled at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "types.h"

namespace skeltrack {

// Cells across the image's width we aim for (160 for 640 pixels: a cell is
// 4x4 pixels, about 2 cm at 3 m, fine enough for arms).
constexpr int kGridTargetWidth = 160;

struct DepthGrid {
  Camera camera;
  int step = 4;                 // pixels per cell side
  int width = 0, height = 0;    // cells
  std::vector<uint16_t> z;      // mm per cell, 0 = no measurement
  std::vector<Vec3> points;     // real-world mm per cell (valid where z > 0)
  std::vector<float> rayX;      // per cell column: X / Z
  std::vector<float> rayY;      // per cell row: Y / Z
  float cellAreaPerZ2 = 0;      // a cell's area facing the sensor, mm^2 per (depth mm)^2
  float cellPitch = 0;          // a cell's width, mm per mm of depth

  // Sizes the buffers for the camera; allocates only when the size changes.
  void configure(const Camera& camera);
  // Samples the frame (its camera must match configure()'s).
  void fill(const uint16_t* depth);
  // Cell holding pixel (px, py).
  int cellOf(int px, int py) const { return (py / step) * width + px / step; }
};

// Depth tolerance of the sensor at depth z (mm): its quantisation and noise
// grow with the square of the distance (Kinect-class: ~3 mm at 1 m, ~45 mm at 4 m).
inline float depthNoiseMm(float zMm) { return 12.0f + 3.0e-6f * zMm * zMm; }

// Height above the floor plane (mm); without a floor, assumes a level sensor 1 m up.
inline float heightAbove(const Plane& floor, const Vec3& p) {
  if (!floor.valid) return p.y + 1000.0f;
  return floor.normal.x * p.x + floor.normal.y * p.y + floor.normal.z * p.z + floor.offset;
}

}  // namespace skeltrack

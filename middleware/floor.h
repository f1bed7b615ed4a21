// The floor stage: finds the floor plane in each frame by RANSAC on the
// grid's points, re-seeded from the last estimate, so the sensor's tilt
// (about ±10° and more) and height follow from the data. Called by the user
// pipeline (users.cpp) once per frame, on the node's update thread.
#pragma once

#include <cstdint>
#include <vector>

#include "grid.h"
#include "types.h"

namespace skeltrack {

class FloorFinder {
 public:
  FloorFinder();
  // Re-estimates the floor; keeps the last estimate while no floor is visible.
  const Plane& update(const DepthGrid& grid);
  const Plane& plane() const { return plane_; }
  void reset();

 private:
  struct Score {
    int inliers = 0;
    int below = 0;
    long value() const { return long(inliers) - 4L * below; }
  };
  Score score(const Plane& p, int stride) const;
  bool refit(Plane* p, float bandScale) const;  // least squares on the points within bandScale x the inlier band

  Plane plane_;
  uint32_t rng_;
  std::vector<Vec3> samples_;  // this frame's candidate points
  std::vector<uint8_t> flat_;  // per sample: its surface faces up (not a wall)
  std::vector<Vec3> low_;      // the lowest samples of each column, where hypotheses come from
};

}  // namespace skeltrack

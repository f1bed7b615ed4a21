// The segmentation stage: groups foreground cells into regions, connected
// in 3-D (neighbouring cells whose depths differ by less than a jump). The
// previous frame's user labels are carried forward first: every foreground
// cell that held user k and still has about the same depth seeds user k, and
// all seeds grow at once, so two touching people split where their fronts
// meet and keep their identities. What no seed reaches forms new regions.
// Called by users.cpp on the node's update thread, after the background stage.
#pragma once

#include <cstdint>
#include <vector>

#include "grid.h"
#include "types.h"

namespace skeltrack {

// One region of this frame, with what the identity stage needs to judge it.
struct Region {
  UserId seedUser = 0;        // user whose carried labels grew it; 0 = a new region
  int cells = 0;
  float areaMm2 = 0;          // facing the sensor
  Vec3 center;                // mm, mean of its points
  float topMm = 0;            // highest point above the floor
  float bottomMm = 0;         // lowest point above the floor
  float minXMm = 0, maxXMm = 0;  // real-world X extent
  int minX = 0, minY = 0, maxX = 0, maxY = 0;  // bounding box in cells, inclusive
  bool cutLeft = false, cutRight = false, cutTop = false, cutBottom = false;
  int outline = 0;            // outline cells (counted per measured neighbour outside)
  int outlineBehind = 0;      // outline cells whose neighbour outside lies farther (behind it)
  int outlineInFront = 0;     // outline cells whose neighbour outside lies nearer (in front of it)
  UserId touchesUser = 0;     // a new region: the user of a grown region it touches without a depth jump
  bool person = false;        // passes the size filter (set by the segmenter for new regions)
};

// A person stands 1.0–2.3 m tall (sitting or crouching people are lower but
// still reach kMinPersonTopMm), or is partly out of view.
constexpr float kMinPersonTopMm = 1000;     // highest point above the floor
constexpr float kMaxPersonTopMm = 2300;
constexpr float kMaxPersonWidthMm = 2000;   // arms stretched out sideways
constexpr float kMaxPersonBottomMm = 700;   // people stand or sit on the floor...
constexpr float kMinPersonAreaMm2 = 0.10e6f;  // ...and show at least this much of themselves
constexpr float kMinPartialTopMm = 500;     // a person cut by the top of the image reaches at least this
constexpr float kMinOutlineBehind = 0.25f;  // of the outline, at least this much has the scene behind it

bool looksLikePerson(const Region& r);

class Segmenter {
 public:
  void configure(int cells);
  // prevUsers / prevZ: last frame's user per cell and depth per cell (mm).
  void run(const DepthGrid& grid, const uint8_t* foreground, const Plane& floor,
           const uint16_t* prevUsers, const uint16_t* prevZ);

  // Region index + 1 per cell (0 = background), valid until the next run.
  const uint16_t* regionMap() const { return map_.data(); }
  const std::vector<Region>& regions() const { return regions_; }

  // Depth difference (mm) that still connects two neighbouring cells at depth z.
  static float jumpMm(float zMm) { return 60.0f + 3.0f * depthNoiseMm(zMm); }

 private:
  void measure(const DepthGrid& grid, const Plane& floor);

  std::vector<uint16_t> map_;
  std::vector<int> queue_;
  std::vector<uint8_t> steps_;     // cells from the nearest seed
  std::vector<uint32_t> hasCore_;  // user id -> stamp_ of the last run that found a core for it
  uint32_t stamp_ = 0;
  std::vector<Region> regions_;
  std::vector<int> regionOfUser_;  // user id -> region index, -1 none (this frame)
};

}  // namespace skeltrack

// Bottom-up detection of a user's extremities (head, hands, feet) from depth
// alone: a graph over the user's pixels on a reduced grid, edges weighted by
// their 3-D length and cut at depth jumps, and geodesic distances from the
// torso; the far ends of that surface are the candidates (after Plagemann et
// al., ICRA 2010); parts cut off from the rest by a neighbour's arm across
// them are joined over it. They do not depend on the fitted model, so the fitter uses
// them to re-seat a limb it has lost and to restart a lost fit. body.cpp owns one
// detector per tracked user and calls it once per frame. Update thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"
#include "types.h"

namespace skeltrack {

// Candidates per user and frame: head, two hands, two feet and one spare for
// a knee or elbow that sticks out.
constexpr int kMaxExtremities = 6;
// Points kept along each candidate's shortest path back towards the torso.
constexpr int kExtremityPathPoints = 8;

struct Extremity {
  Vec3 tip;          // mm, mean of the surface within a hand's length of the far end
  float geodesicMm;  // surface distance from the torso when found
  // The shortest surface path back towards the torso, every kExtremityPathStepMm
  // from the far end (path[0] = the far end); `pathCount` entries are valid.
  Vec3 path[kExtremityPathPoints];
  int pathCount = 0;
};
constexpr float kExtremityPathStepMm = 80;

struct Extremities {
  Extremity found[kMaxExtremities];
  int count = 0;
  Vec3 source;  // mm, the torso point the distances start from
};

class ExtremityDetector {
 public:
  // `torso`: a point inside the torso (the fitted model's torso joint, or the
  // user's centre of mass). Fills `out` with up to kMaxExtremities candidates,
  // farthest first. Allocates its grid storage (about 0.7 MB) on the first
  // call only, so users that are never tracked cost nothing. Pixels marked in
  // `skip` (may be null) are not the user's here.
  void detect(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user, Vec3 torso,
              Extremities* out, const uint8_t* skip = nullptr);

 private:
  void allocate();
  void relax();  // Dijkstra from the nodes already in the heap
  // Joins parts the torso's surface does not reach across another user's pixels, then relaxes.
  void linkIslands(const Camera& cam, const uint16_t* labels, UserId user);
  void push(int node, float dist);

  int cols_ = 0, rows_ = 0, step_ = 1, x0_ = 0, y0_ = 0;
  float jumpMm_ = 0;
  std::vector<Vec3> pos_;         // per grid cell, mm (z = 0: not the user's)
  std::vector<float> dist_;       // geodesic distance, mm
  std::vector<int32_t> parent_;   // previous cell on the shortest path, -1 at a source
  std::vector<uint8_t> source_;  // index of the nearest candidate; 0xfe the torso, 0xff none
  std::vector<std::pair<float, int32_t>> heap_;
};

}  // namespace skeltrack

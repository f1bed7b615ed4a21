// A user's depth points as the skeleton stages use them: the labelled pixels of
// one user, subsampled on a regular pixel grid to a bounded count and turned
// into real-world millimetres, plus the "up" direction and floor level the
// stages measure heights against. Filled by body.cpp once per frame and user;
// read by pose, calibration and fit. Update thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"
#include "types.h"

namespace skeltrack {

// Points per user and frame: enough for a forearm at 4.5 m to keep a few dozen
// points, few enough that fitting stays within the per-frame time budget.
constexpr int kTargetCloudPoints = 1200;
constexpr int kMaxCloudPoints = 4 * kTargetCloudPoints;  // capacity reserved once per user

struct Ground {
  Vec3 up{0, 1, 0};   // unit, pointing up into the room
  float offset = 0;   // height above floor = dot(up, p) + offset, mm
  float height(Vec3 p) const { return dot(up, p) + offset; }
};

struct UserCloud {
  std::vector<Vec3> points;  // mm; capacity kMaxCloudPoints, reserved by reserve()
  int stride = 1;            // pixel step of the subsampling grid
  Vec3 centroid;             // mm
  bool cutLeft = false, cutRight = false, cutTop = false, cutBottom = false;
  void reserve() { points.reserve(kMaxCloudPoints); }
};

// The user's silhouette on a grid of kSilhouetteStep-pixel cells, with each
// cell's nearest silhouette cell: where a model part drawn outside the person
// should move to. Storage is allocated when the frame size changes only.
constexpr int kSilhouetteStep = 4;  // pixels; a forearm at 4.5 m is still two cells wide
struct Silhouette {
  int cols = 0, rows = 0;
  std::vector<int32_t> nearest;  // cell index of the nearest user cell, -1 if none
  void build(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user);
};

// What the fitter sees of one user in one frame.
struct Observation {
  const DepthFrame* frame = nullptr;
  const uint16_t* labels = nullptr;
  UserId user = 0;
  const UserCloud* cloud = nullptr;
  const Silhouette* silhouette = nullptr;
  Ground ground;
};

// Fills `out` from the user's pixels (no allocation once reserved), leaving
// out those marked in `skip` (may be null).
void extractUserCloud(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user, UserCloud* out,
                      const uint8_t* skip = nullptr);

// The floor plane if the user stages found one; otherwise the lowest point of
// the cloud is taken as the floor and Y as up.
Ground groundFor(const Plane& floor, const UserCloud& cloud);

// Measurements in the frame of a person facing the sensor: heights above the
// floor and the sideways coordinate, relative to the body's centre line.
struct FrontalView {
  Vec3 lateral;       // unit, horizontal, perpendicular to the line of sight
  Vec3 facing;        // unit, horizontal, from the person towards the sensor
  float centre = 0;   // lateral coordinate of the body's centre line, mm
  float headTop = 0;  // height of the top of the head above the floor, mm
  Vec3 base;          // the centre line's point on the floor, mm
  float side(Vec3 p) const { return dot(lateral, p) - centre; }
};
// false when the cloud is too small to say anything.
bool frontalView(const UserCloud& cloud, const Ground& ground, FrontalView* out);

}  // namespace skeltrack

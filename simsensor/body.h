// Internal to the scene library: the human body model. A figure (height,
// build, clothing) and a pose (joint angles) give the 24 joints in the
// project's joint convention (README.md) and the solids the renderer draws.
// Called by world.cpp once per person and frame, and by tests of the model.
#pragma once

#include <vector>

#include "scene.h"

namespace simsensor {

enum class Build { Slim, Average, Heavy };
enum class Clothing { None, Coat, Skirt };

// Who a scripted person is. Segment lengths follow the height through standard
// anthropometric ratios; the build scales girths only.
struct Figure {
  float heightMm = 1750;  // standing height, 1500..1950 mm (clamped to 1400..2100)
  Build build = Build::Average;
  Clothing clothing = Clothing::None;
};

// One body pose. Angles in degrees; index [0] = the person's left, [1] = right.
// Out-of-range values are clamped to the joint limits in body.cpp.
struct Pose {
  float x = 0, z = 2500;             // mm, room floor position under the mid-hip point
  float yaw = 0;                     // degrees; 0 faces the sensor, positive turns to the person's left
  float abduction[2] = {10, 10};     // arm raised sideways: 0 = hanging, 90 = horizontal
  float elbow[2] = {10, 10};         // further bend in the same plane; 90 with abduction 90 = forearm up
  float forward[2] = {0, 0};         // arm raised forward, 90 = pointing forward
  float hipFlex[2] = {0, 0};         // thigh raised forward, 90 = horizontal
  float hipAbduction[2] = {0, 0};    // leg out to the side
  float knee[2] = {0, 0};            // knee bend, 90 = shin at right angles to the thigh
  float bend = 0;                    // upper body bent forward at the hips
  float feet = 0;                    // where (x, z) is: 0 = under the mid-hip point, 1 = midway
                                     // between the ankles (a squat keeps the feet in place)
};

// The walking cycle that the renderer adds on top of a pose: how far the person
// has walked, how fast, and in which direction relative to where they face.
struct Gait {
  float walkedMm = 0;     // distance walked so far: the phase of the leg cycle
  float amount = 0;       // 0 = standing .. 1 = full stride (follows the speed)
  float headingDeg = 0;   // direction of travel relative to the facing direction, 90 = to the left
};

// The 24 joints of a pose, in real-world coordinates (mm) as OpenNI's default
// mirrored view gives them, following the joint convention in README.md: the
// person's own left is "Lf" (at negative X when facing the sensor); standing in
// a T-pose facing an untilted sensor every orientation is the identity. The
// feet stay on the floor: the pelvis height follows the lower leg.
Skeleton skeletonOf(const Figure& figure, const Pose& pose, const Gait& gait, const Mount& mount);

// A solid of the body: the convex hull of two spheres (a tapered capsule; equal
// ends make a capsule, a zero-length axis a sphere), drawn in a squashed space.
// Real-world point P lies in the solid when toLocal * P does, so ellipsoids and
// flattened limbs are the same primitive. The sensor (origin) maps to itself.
struct Solid {
  float toLocal[9];     // row by row: real-world mm -> local space
  float a[3], b[3];     // axis ends in local space
  float ra, rb;         // radii at a and b, local mm
  Point3 worldA, worldB;  // axis ends in real-world mm (screen bounds)
  float worldRadius;      // no point of the solid is farther than this from segment worldA-worldB, mm
};

// The solids of one person (body and clothing), appended to out.
void bodySolids(const Figure& figure, const Skeleton& joints, std::vector<Solid>& out);

}  // namespace simsensor

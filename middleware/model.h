// The articulated body model shared by the skeleton stages: body dimensions
// (what calibration estimates and what is saved), the kinematic tree of eleven
// rigid segments, forward kinematics to OpenNI's 24 joints and the capsules the
// fitter matches to the depth points. Internal to middleware/; used by pose,
// calibration, fit and body. Called from the node's update thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "types.h"

namespace skeltrack {

// ---- small vector / matrix helpers -----------------------------------------
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float norm(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalized(Vec3 a) {
  const float n = norm(a);
  return n > 1e-9f ? a * (1.0f / n) : Vec3{0, 0, 0};
}
// Closest point on segment a-b to p.
inline Vec3 closestOnSegment(Vec3 p, Vec3 a, Vec3 b) {
  const Vec3 ab = b - a;
  const float l2 = dot(ab, ab);
  float t = l2 > 0 ? dot(p - a, ab) / l2 : 0;
  t = std::clamp(t, 0.0f, 1.0f);
  return a + ab * t;
}

struct Mat3 {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row
  Vec3 col(int c) const { return {m[c], m[3 + c], m[6 + c]}; }
};
inline Vec3 operator*(const Mat3& a, Vec3 v) {
  return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
          a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}
inline Mat3 operator*(const Mat3& a, const Mat3& b) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i * 3 + j] = a.m[i * 3] * b.m[j] + a.m[i * 3 + 1] * b.m[3 + j] + a.m[i * 3 + 2] * b.m[6 + j];
  return r;
}
inline Mat3 transpose(const Mat3& a) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i * 3 + j] = a.m[j * 3 + i];
  return r;
}
Mat3 rotationFromVector(Vec3 w);           // exp of the rotation vector w (radians)
Mat3 orthonormalize(const Mat3& a);        // nearest rotation (keeps drift out of chained updates)
Mat3 rotationBetween(Vec3 from, Vec3 to);  // smallest rotation taking unit `from` to unit `to`

// ---- body dimensions (the calibration data) --------------------------------
// Millimetres. Rest pose is the T-pose facing the sensor; the model's X axis is
// then the world X axis, so `leftSign` (from the camera's mirror setting) says
// on which X side the person's own left lies.
struct BodyDims {
  float height = 1750;           // floor to top of the head
  float legLength = 927;         // hip centre to floor (thigh + shin + ankle height)
  float thigh = 429, shin = 430, ankleHeight = 68;
  float hipHalfWidth = 84;
  float spine = 504;             // mid-hip (waist) to neck
  float neckToHead = 205;        // neck to head centre
  float headRadius = 110;
  float shoulderHalfWidth = 172;
  float shoulderDrop = 18;       // neck height above the shoulder joints
  float upperArm = 326, forearm = 256, wristToHand = 79, handToTip = 110;
  float chestHalfWidth = 150;    // half the trunk's width below the armpits
  float torsoRadius = 105;       // half the chest depth
  float flankRadius = 80;
  float armRadius = 45, forearmRadius = 33, thighRadius = 72, shinRadius = 43;  // mid-limb
};

// The trunk's half depth of an average build, per mm of height.
constexpr float kDefaultTorsoRadiusPerHeight = 105.0f / 1750.0f;

// Proportions of an average adult (segment lengths after Drillis and Contini),
// scaled to a measured height; calibration then replaces what it measures.
BodyDims dimsFromHeight(float heightMm);

// Calibration bytes: a tag, a version and the fields as little-endian floats.
constexpr uint32_t kCalibrationMagic = 0x534b4344;  // "SKCD"
constexpr uint32_t kCalibrationVersion = 1;
size_t dimsByteSize();
void dimsToBytes(const BodyDims& d, uint8_t* out);            // dimsByteSize() bytes
bool dimsFromBytes(const uint8_t* data, size_t size, BodyDims* out);  // false: wrong tag, version, size or values

// ---- kinematic tree --------------------------------------------------------
enum Segment {
  kPelvis, kSpine, kHead,  // the trunk, then the limbs
  kUpperArmL, kForearmL, kUpperArmR, kForearmR, kThighL, kShinL, kThighR, kShinR,
  kSegmentCount
};
constexpr int kSegmentParent[kSegmentCount] = {-1, kPelvis, kSpine, kSpine, kUpperArmL, kSpine, kUpperArmR,
                                              kPelvis, kThighL, kPelvis, kThighR};

// Joint indices (OpenNI id - 1).
enum JointIndex {
  jHead, jNeck, jTorso, jWaist, jCollarL, jShoulderL, jElbowL, jWristL, jHandL, jTipL,
  jCollarR, jShoulderR, jElbowR, jWristR, jHandR, jTipR, jHipL, jKneeL, jAnkleL, jFootL,
  jHipR, jKneeR, jAnkleR, jFootR
};
// The segment whose rotation is a joint's orientation and that carries it.
extern const int kJointSegment[kJointCount];

// The body's pose: waist position and each segment's rotation relative to its
// parent (the pelvis's is world). Rest pose (all identity) is the T-pose.
struct BodyPose {
  Vec3 root;                            // mm, the waist joint
  std::array<Mat3, kSegmentCount> local;
};

struct Capsule {
  int segment;
  Vec3 a, b;     // mm, in the segment's frame relative to its origin
  float radius;  // mm
};
constexpr int kCapsuleCount = 21;
// The legs' capsules come last: the left leg's kLegCapsules (thigh, then
// shin), then the right's in the same order.
constexpr int kLegCapsules = 4;

// Shape of the capsules beyond what calibration measures (ratios of an
// average adult): each leg capsule's radius is its dimension's radius plus or
// minus this share, upper half thicker; the hand's radius relative to the
// forearm's; the pelvis's depth relative to the thigh's radius; the radius of
// the shoulders' capsule for an average build.
constexpr float kLegTaper = 0.12f;
constexpr float kHandRatio = 0.75f;
constexpr float kPelvisDepthRatio = 1.5f;
constexpr float kShoulderRadiusPerHeight = 0.029f;
constexpr float kChestTopShare = 0.68f;  // of the waist-to-neck length

// Everything forward kinematics gives for one pose.
struct PosedBody {
  std::array<Mat3, kSegmentCount> world;   // segment rotations in world coordinates
  std::array<Vec3, kSegmentCount> origin;  // segment origins, mm
  std::array<Vec3, kJointCount> joints;    // mm
  std::array<Vec3, kCapsuleCount> capA, capB;  // capsule ends in world mm
};

// The fixed geometry built from one person's dimensions.
struct BodyModel {
  BodyDims dims;
  float leftSign = -1;  // X sign of the person's own left in the rest pose
  std::array<Vec3, kSegmentCount> segmentOffset;  // origin in the parent's frame
  std::array<Vec3, kJointCount> jointOffset;      // in the frame of kJointSegment[j]
  std::array<Capsule, kCapsuleCount> capsules;

  void build(const BodyDims& d, bool mirrored);
  void pose(const BodyPose& p, PosedBody* out) const;
};

// X sign of a person's own left when facing the sensor: mirror on (the default
// of real sensors) shows the left on the image's left.
inline float leftSignFor(const Camera& c) { return c.mirrored ? -1.0f : 1.0f; }

}  // namespace skeltrack

// Joint data shared by the server's threads: the 24 OpenNI joints, one joint
// record and one user slot. Written by the per-frame tracking step, read by the
// capture server and the tracking view (see C_RigstreamManager for the guard).
#pragma once

#include <array>
#include <cstddef>

namespace Rigstream {

// Joint identifiers exactly as OpenNI numbers them (XnSkeletonJoint 1..24).
enum class SkeletonJoint : int {
  Head = 1, Neck, Torso, Waist,
  CollarLf, ShoulderLf, ElbowLf, WristLf, HandLf, FingertipLf,
  CollarRt, ShoulderRt, ElbowRt, WristRt, HandRt, FingertipRt,
  HipLf, KneeLf, AnkleLf, FootLf,
  HipRt, KneeRt, AnkleRt, FootRt,
};

constexpr int kJointCount = 24;      // joints per user, ids 1..24
constexpr int kUserSlots = 3;        // users copied per frame (the first three of OpenNI's list)

// Names in identifier order; element j-1 names joint j. Used for channel names.
extern const char* const kJointNames[kJointCount];

struct JointRecord {
  float position[3];     // X, Y, Z in millimetres, OpenNI real-world coordinates
  float orientation[9];  // OpenNI's 3x3 rotation matrix, elements 0..8 row by row
};

struct UserSkeleton {
  JointRecord joints[kJointCount];  // element j-1 holds joint id j
};

using UserSlots = std::array<UserSkeleton, kUserSlots>;

}  // namespace Rigstream

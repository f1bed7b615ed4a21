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

// Who a slot holds in the current frame: written with the slots by the
// per-frame tracking step. A slot beyond the frame's user count holds no one.
struct SlotStatus {
  unsigned userId = 0;   // OpenNI user id; 0 = no user in the slot
  bool tracked = false;  // the skeleton middleware is tracking that user
};
using SlotStatuses = std::array<SlotStatus, kUserSlots>;

// The 15 joints a body is drawn and exported with (the plug-in's joints),
// in the plug-in's order; the other nine joints add nothing to a body rig.
constexpr int kBodyJointCount = 15;
constexpr SkeletonJoint kBodyJoints[kBodyJointCount] = {
    SkeletonJoint::Head,       SkeletonJoint::Neck,    SkeletonJoint::Torso,
    SkeletonJoint::ShoulderLf, SkeletonJoint::ElbowLf, SkeletonJoint::HandLf,
    SkeletonJoint::ShoulderRt, SkeletonJoint::ElbowRt, SkeletonJoint::HandRt,
    SkeletonJoint::HipLf,      SkeletonJoint::KneeLf,  SkeletonJoint::FootLf,
    SkeletonJoint::HipRt,      SkeletonJoint::KneeRt,  SkeletonJoint::FootRt,
};

}  // namespace Rigstream

// BvhTake: one user's take from the capture stream, written as a BVH file
// (a humanoid hierarchy from the 15 body joints) for Blender, MotionBuilder,
// Unity and the like. Filled by skelcastProbe's --bvh mode, one pose per new
// sensor frame; used by one thread.
//
// The file: root Hips (the mid-hip point) with position channels, then Spine
// (torso), Neck, Head, Left/RightArm (shoulder), Left/RightForeArm (elbow),
// Left/RightHand, Left/RightUpLeg (hip), Left/RightLeg (knee), Left/RightFoot;
// rotations as Zrotation Xrotation Yrotation in degrees. Axes are OpenNI's
// real-world axes (x right as seen by the sensor, y up, z away from it); the
// rest pose is a T-pose facing the sensor (towards -z), the pose in which
// every joint's orientation from the stream is the identity.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

namespace Bvh {

constexpr int kBodyJoints = 15;          // Head, Neck, Torso, ShoulderLf ... FootRt (the plug-in's order)
constexpr int kBvhJoints = 16;           // the body joints plus the computed Hips root
constexpr double kFrameTime = 1.0 / 30;  // seconds: one frame per sensor frame (30 fps)

// Body joint indices, in the plug-in's order.
enum BodyJoint {
  kHead, kNeck, kTorso, kShoulderLf, kElbowLf, kHandLf, kShoulderRt, kElbowRt, kHandRt,
  kHipLf, kKneeLf, kFootLf, kHipRt, kKneeRt, kFootRt,
};

// The capture channels' names of the body joints, in that order ("Head" ->
// channels Head_POS / Head_ORI, Head2_..., Head3_...).
extern const char* const kBodyJointNames[kBodyJoints];

// One sensor frame of one user as the capture server serves it.
struct BodyPose {
  float position[kBodyJoints][3];    // millimetres, OpenNI real-world coordinates
  float quaternion[kBodyJoints][4];  // joint orientation w, x, y, z (unit)
};

// No one in the slot: a joint sits exactly at the origin (the server sends
// zeros for an empty or not yet tracked slot; the sensor itself is never
// inside a body).
bool isEmpty(const BodyPose& pose);

enum class Units { Millimetres, Centimetres, Metres };
// "mm", "cm", "m"; false for anything else.
bool parseUnits(const std::string& text, Units& units);

class BvhTake {
 public:
  // A new sensor frame. The take starts at the first pose with someone in it;
  // later empty poses hold the last pose (the frame still counts, so the
  // timing stays true). Keeps 420 bytes per frame, in blocks that are never
  // copied as the take grows: the take itself and little more.
  void addFrame(const BodyPose& pose);
  // A frame that repeats the last one (time passed, nothing new to show).
  void holdFrame();

  size_t frameCount() const { return frames_.size(); }
  size_t heldFrames() const { return held_; }

  // Writes the whole file. Offsets are each bone's median length over the
  // take (the branching bones at hips and chest: the median of the vector in
  // the parent's frame). False with `error` set when the file cannot be
  // written or the take holds no frame.
  bool write(const std::string& path, Units units, std::string& error) const;
  bool write(std::FILE* out, Units units, std::string& error) const;

 private:
  std::deque<BodyPose> frames_;
  size_t held_ = 0;
};

// The BVH joint names in file order (Hips first).
extern const char* const kBvhJointNames[kBvhJoints];

}  // namespace Bvh

// Types shared by every stage of the open tracking middleware (the OpenNI user
// generator "SkelcastTracker"): the depth frame as the stages see it, the camera
// model that turns pixels into OpenNI real-world millimetres, the floor plane and
// the users found in a frame. Nothing here knows OpenNI; module.cpp fills these
// from the depth node it was given. The middleware sees depth frames only.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace skeltrack {

struct Vec3 {
  float x = 0, y = 0, z = 0;  // mm, OpenNI real-world axes: X right, Y up, Z away from the sensor
};

// The depth camera as OpenNI converts between projective and real-world
// coordinates (xnConvertProjectiveToRealWorld): a pinhole with the node's field
// of view, centred on the image. `mirrored` is the depth node's Mirror setting
// (false for a node without the capability): it decides which image side holds
// a person's own left, never the conversion.
struct Camera {
  int width = 640;                          // pixels
  int height = 480;                         // pixels
  double fovH = 1.0144686707507438;         // radians
  double fovV = 0.78980943449644714;        // radians
  bool mirrored = true;

  // Pixel (px, py) at depth z (mm) -> real-world mm, exactly as OpenNI computes it.
  Vec3 toWorld(float px, float py, float zMm) const {
    const double xz = std::tan(fovH / 2) * 2, yz = std::tan(fovV / 2) * 2;
    return {float((px / width - 0.5) * zMm * xz), float((0.5 - py / height) * zMm * yz), zMm};
  }
  // Real-world mm -> pixel coordinates (fractional); z must be > 0.
  void toImage(const Vec3& p, float* px, float* py) const {
    const double xz = std::tan(fovH / 2) * 2, yz = std::tan(fovV / 2) * 2;
    *px = float((p.x / (xz * p.z) + 0.5) * width);
    *py = float((0.5 - p.y / (yz * p.z)) * height);
  }
};

// One depth frame. The pixels belong to the depth node and live until its next
// update; stages copy what they keep.
struct DepthFrame {
  const uint16_t* depth = nullptr;  // width x height, row by row, mm, 0 = no measurement
  Camera camera;
  uint32_t frameId = 0;             // the depth node's frame id
  uint64_t timestampUs = 0;         // the depth node's timestamp, microseconds
};

// The floor as a plane: normal . p + offset = 0 for points p on it (mm); the
// normal is a unit vector pointing up into the room.
struct Plane {
  Vec3 normal{0, 1, 0};
  float offset = 1000;  // mm
  bool valid = false;   // false until the floor stage has found it
};

// A sensor looking down by more than about 5 degrees (the floor's up against
// the camera's, cos 5 deg) sees the floor just behind a foot and the legs
// from above; within 5 degrees the view is level and the stages that correct
// for the view from above leave it alone.
constexpr float kLevelSensorCos = 0.9962f;
inline bool looksDown(Vec3 up) { return up.y < kLevelSensorCos; }

using UserId = uint16_t;  // OpenNI user id: 1, 2, ...; 0 = no user

// A user present in this frame, as the user stages (floor, background,
// segmentation, identity) deliver it to the skeleton stages.
struct UserBlob {
  UserId id = 0;
  int pixels = 0;                       // labelled pixels in this frame
  Vec3 centerOfMass;                    // mm, mean of the user's points
  int minX = 0, minY = 0, maxX = 0, maxY = 0;  // bounding box in pixels, inclusive
  bool cutLeft = false, cutRight = false, cutTop = false, cutBottom = false;  // touches that image border
};

// OpenNI's 24 joints: element j-1 holds joint id j (XN_SKEL_HEAD = 1 ... XN_SKEL_RIGHT_FOOT = 24).
constexpr int kJointCount = 24;

struct JointEstimate {
  Vec3 position;                 // mm, real-world
  float orientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row; columns = the joint's own axes in real-world coordinates
  float positionConfidence = 0;  // 1 seen, 0.5 inferred, 0 unknown
  float orientationConfidence = 0;
};
using SkeletonEstimate = std::array<JointEstimate, kJointCount>;

// A tracked person's body as capsules (last frame's fit), which the skeleton
// stages hand back to the user stages so that touching people keep their own
// limbs: where two people's arms meet at the same depth, the depth alone
// cannot say whose arm is whose, the fitted bodies can.
struct LimbCapsule {
  Vec3 a, b;            // mm, the axis' ends
  float radiusMm = 0;
};
struct BodyOutline {
  // Arms first (the parts neighbours' reach can overlap), then the rest.
  static constexpr int kArmCapsules = 4;  // upper arm and forearm with hand, each side
  static constexpr int kCapsules = 11;    // + head, trunk, shoulders, thigh and shin each side
  UserId user = 0;
  // true: fitted to the depth. false: the calibration pose's shape drawn
  // across the view at the person's depth, to be compared across the view
  // only (X and Y), as the person may stand turned a little.
  bool fitted = true;
  LimbCapsule capsules[kCapsules];
};

}  // namespace skeltrack

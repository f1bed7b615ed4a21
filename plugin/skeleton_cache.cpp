// Host-free tables and arithmetic of the skelcastClient node (skeleton_cache.h).
#include "skeleton_cache.h"

#include <cfloat>
#include <cmath>

namespace skelcast {
namespace client {

// Indexed by ClientJoint, so the order must follow the enum. ClientNode::initialize builds
// attribute names from these strings, so a changed spelling renames an attribute.
const char* const kJointNames[kJointCount] = {
    "Head",       "Neck",    "Torso",  "ShoulderLf", "ElbowLf", "HandLf", "ShoulderRt", "ElbowRt",
    "HandRt",     "HipLf",   "KneeLf", "FootLf",     "HipRt",   "KneeRt", "FootRt",
};

// Neck and Torso share no direct line: the trunk is drawn through both shoulders and both hips.
const std::array<Segment, kSegmentCount> kSegments = {{
    {Head, Neck},
    {Neck, ShoulderLf},
    {ShoulderLf, Torso},
    {ShoulderLf, ElbowLf},
    {ElbowLf, HandLf},
    {Neck, ShoulderRt},
    {ShoulderRt, Torso},
    {ShoulderRt, ElbowRt},
    {ElbowRt, HandRt},
    {Torso, HipLf},
    {HipLf, KneeLf},
    {KneeLf, FootLf},
    {Torso, HipRt},
    {HipRt, KneeRt},
    {KneeRt, FootRt},
    {HipLf, HipRt},
}};

namespace {
constexpr double kScalePerMultiply = 0.01;  // multiply 1.0 draws 1000 mm at 10 units
constexpr float kLineDarkening = 0.2f;      // lines are this much darker than points, per channel
}  // namespace

float scaleFactor(float multiply) {
  return narrow(static_cast<double>(multiply) * kScalePerMultiply);
}

// The scale goes first, so the offset is in drawn units: x = 1000 with s = 0.01 and offset 5 gives
// 15.
void scaleAndOffset(Pose& pose, float s, const Vec3f& offset) {
  if (!(s == 1.0f)) {
    for (Vec3f& p : pose.positions) {
      p.x *= s;
      p.y *= s;
      p.z *= s;
    }
  }
  if (!(offset.x == 0.0f && offset.y == 0.0f && offset.z == 0.0f)) {
    for (Vec3f& p : pose.positions) {
      p.x += offset.x;
      p.y += offset.y;
      p.z += offset.z;
    }
  }
}

// The default colour (1, 1, 0) gives lines of about (0.8, 0.8, -0.2).
float darkerChannel(float channel) {
  return narrow(static_cast<double>(channel) - static_cast<double>(kLineDarkening));
}

float narrow(double value) {
  // Only finite values need this: 1e39 becomes infinity here, while NaN and infinities pass
  // through the cast unchanged.
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) return value > 0 ? HUGE_VALF : -HUGE_VALF;
  return static_cast<float>(value);
}

}  // namespace client
}  // namespace skelcast

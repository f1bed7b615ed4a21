// The articulated body model: dimensions, their bytes, forward kinematics.
#include "model.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace skeltrack {

Mat3 rotationFromVector(Vec3 w) {
  const float th = norm(w);
  Mat3 r;
  if (th < 1e-9f) return r;
  const Vec3 k = w * (1.0f / th);
  const float c = std::cos(th), s = std::sin(th), v = 1 - c;
  r.m[0] = c + k.x * k.x * v;       r.m[1] = k.x * k.y * v - k.z * s; r.m[2] = k.x * k.z * v + k.y * s;
  r.m[3] = k.y * k.x * v + k.z * s; r.m[4] = c + k.y * k.y * v;       r.m[5] = k.y * k.z * v - k.x * s;
  r.m[6] = k.z * k.x * v - k.y * s; r.m[7] = k.z * k.y * v + k.x * s; r.m[8] = c + k.z * k.z * v;
  return r;
}

Mat3 orthonormalize(const Mat3& a) {
  Vec3 x = normalized(a.col(0));
  Vec3 y = a.col(1);
  y = normalized(y - x * dot(x, y));
  const Vec3 z = cross(x, y);
  Mat3 r;
  r.m[0] = x.x; r.m[3] = x.y; r.m[6] = x.z;
  r.m[1] = y.x; r.m[4] = y.y; r.m[7] = y.z;
  r.m[2] = z.x; r.m[5] = z.y; r.m[8] = z.z;
  return r;
}

Mat3 rotationBetween(Vec3 from, Vec3 to) {
  const Vec3 axis = cross(from, to);
  const float s = norm(axis), c = dot(from, to);
  if (s < 1e-6f) {
    if (c > 0) return Mat3{};
    // Opposite: half a turn about any axis perpendicular to `from`.
    Vec3 p = std::fabs(from.x) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    return rotationFromVector(normalized(cross(from, p)) * 3.14159265f);
  }
  return rotationFromVector(axis * (std::atan2(s, c) / s));
}

BodyDims dimsFromHeight(float heightMm) {
  const float s = heightMm / 1750.0f;  // the defaults describe a 1.75 m adult
  BodyDims d;
  float* f = &d.height;
  const int n = sizeof(BodyDims) / sizeof(float);
  for (int i = 0; i < n; ++i) f[i] *= s;
  d.height = heightMm;
  return d;
}

size_t dimsByteSize() { return 8 + sizeof(BodyDims); }

namespace {
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Any stored length outside this range is not a person (or not our data).
constexpr float kMinDimMm = 1, kMaxDimMm = 3000;
}  // namespace

void dimsToBytes(const BodyDims& d, uint8_t* out) {
  putU32(out, kCalibrationMagic);
  putU32(out + 4, kCalibrationVersion);
  const float* f = &d.height;
  for (size_t i = 0; i < sizeof(BodyDims) / sizeof(float); ++i) {
    uint32_t u;
    std::memcpy(&u, &f[i], 4);
    putU32(out + 8 + 4 * i, u);
  }
}

bool dimsFromBytes(const uint8_t* data, size_t size, BodyDims* out) {
  if (!data || size != dimsByteSize() || getU32(data) != kCalibrationMagic ||
      getU32(data + 4) != kCalibrationVersion)
    return false;
  BodyDims d;
  float* f = &d.height;
  for (size_t i = 0; i < sizeof(BodyDims) / sizeof(float); ++i) {
    const uint32_t u = getU32(data + 8 + 4 * i);
    std::memcpy(&f[i], &u, 4);
    if (!(f[i] >= kMinDimMm && f[i] <= kMaxDimMm)) return false;  // also rejects NaN
  }
  *out = d;
  return true;
}

const int kJointSegment[kJointCount] = {
    kHead,     kHead,     kSpine,    kPelvis,                                  // head, neck, torso, waist
    kSpine,    kUpperArmL, kForearmL, kForearmL, kForearmL, kForearmL,         // left arm
    kSpine,    kUpperArmR, kForearmR, kForearmR, kForearmR, kForearmR,         // right arm
    kThighL,   kShinL,    kShinL,    kShinL,                                   // left leg
    kThighR,   kShinR,    kShinR,    kShinR,                                   // right leg
};

void BodyModel::build(const BodyDims& d, bool mirrored) {
  dims = d;
  leftSign = mirrored ? -1.0f : 1.0f;
  const float L = leftSign;
  const float shoulderY = d.spine - d.shoulderDrop;
  segmentOffset[kPelvis] = {0, 0, 0};
  segmentOffset[kSpine] = {0, 0, 0};
  segmentOffset[kHead] = {0, d.spine, 0};
  segmentOffset[kUpperArmL] = {L * d.shoulderHalfWidth, shoulderY, 0};
  segmentOffset[kUpperArmR] = {-L * d.shoulderHalfWidth, shoulderY, 0};
  segmentOffset[kForearmL] = {L * d.upperArm, 0, 0};
  segmentOffset[kForearmR] = {-L * d.upperArm, 0, 0};
  segmentOffset[kThighL] = {L * d.hipHalfWidth, 0, 0};
  segmentOffset[kThighR] = {-L * d.hipHalfWidth, 0, 0};
  segmentOffset[kShinL] = {0, -d.thigh, 0};
  segmentOffset[kShinR] = {0, -d.thigh, 0};

  const Vec3 zero{0, 0, 0};
  jointOffset[jHead] = {0, d.neckToHead, 0};
  jointOffset[jNeck] = zero;
  jointOffset[jTorso] = {0, d.spine / 2, 0};
  jointOffset[jWaist] = zero;
  for (int side = 0; side < 2; ++side) {
    const float sx = side == 0 ? L : -L;
    const int base = side == 0 ? jCollarL : jCollarR;
    jointOffset[base] = {sx * d.shoulderHalfWidth / 2, d.spine - d.shoulderDrop / 2, 0};
    jointOffset[base + 1] = zero;                                      // shoulder
    jointOffset[base + 2] = zero;                                      // elbow
    jointOffset[base + 3] = {sx * d.forearm, 0, 0};                    // wrist
    jointOffset[base + 4] = {sx * (d.forearm + d.wristToHand), 0, 0};  // hand
    jointOffset[base + 5] = {sx * (d.forearm + d.wristToHand + d.handToTip), 0, 0};
    const int leg = side == 0 ? jHipL : jHipR;
    jointOffset[leg] = zero;
    jointOffset[leg + 1] = zero;
    jointOffset[leg + 2] = {0, -d.shin, 0};
    jointOffset[leg + 3] = {0, -d.shin, 0};  // the foot joint is the ankle's centre
  }

  // Capsules follow the body's shape: limbs taper towards the hands and feet
  // (two capsules each), the pelvis deeper than
  // the hip joints are apart. The camera sees the front surface only, so a
  // capsule thicker than the limb pulls the joint towards the camera and a
  // thinner one pushes it back: radii are set for the joint centres to land
  // at the limb's middle.
  const float s = d.height / 1750.0f;
  int c = 0;
  auto cap = [&](int seg, Vec3 a, Vec3 b, float r) { capsules[c++] = {seg, a, b, r}; };
  // Neck and shoulders are as thick as the trunk is deep (slim people are slim all over).
  const float girth = d.torsoRadius / (kDefaultTorsoRadiusPerHeight * d.height);
  cap(kHead, jointOffset[jHead], jointOffset[jHead], d.headRadius);
  cap(kHead, zero, {0, d.neckToHead * 0.4f, 0}, 55 * s * girth);
  // The trunk's full depth ends below the collar bones; the shoulders'
  // capsule carries the thinner top.
  cap(kSpine, zero, {0, kChestTopShare * d.spine, 0}, d.torsoRadius);
  for (int side = 0; side < 2; ++side) {
    const float sx = side == 0 ? L : -L;
    const float flankX = std::max(0.0f, d.chestHalfWidth - d.flankRadius);
    cap(kSpine, {sx * flankX, shoulderY - 40 * s, 0}, {sx * std::min(flankX, d.hipHalfWidth), 60 * s, 0},
        d.flankRadius);
  }
  cap(kSpine, {L * (d.shoulderHalfWidth - 20 * s), shoulderY, 0}, {-L * (d.shoulderHalfWidth - 20 * s), shoulderY, 0},
      kShoulderRadiusPerHeight * d.height * girth);
  // The pelvis: as deep as the thighs' tops, its centre a little above the hip joints.
  const float pelvisR = kPelvisDepthRatio * d.thighRadius;
  const float pelvisX = std::max(0.0f, d.hipHalfWidth + d.thighRadius - pelvisR);
  cap(kPelvis, {L * pelvisX, 20 * s, 0}, {-L * pelvisX, 20 * s, 0}, pelvisR);
  for (int side = 0; side < 2; ++side) {
    const float sx = side == 0 ? L : -L;
    const float hand0 = d.forearm, hand1 = d.forearm + d.wristToHand + 0.5f * d.handToTip;
    cap(side == 0 ? kUpperArmL : kUpperArmR, zero, {sx * d.upperArm, 0, 0}, d.armRadius);
    cap(side == 0 ? kForearmL : kForearmR, zero, {sx * hand0, 0, 0}, d.forearmRadius);
    cap(side == 0 ? kForearmL : kForearmR, {sx * hand0, 0, 0}, {sx * hand1, 0, 0}, kHandRatio * d.forearmRadius);
  }
  assert(c == kCapsuleCount - 2 * kLegCapsules);  // the legs last (see kLegCapsules)
  for (int side = 0; side < 2; ++side) {
    const int thigh = side == 0 ? kThighL : kThighR, shin = side == 0 ? kShinL : kShinR;
    cap(thigh, zero, {0, -0.5f * d.thigh, 0}, (1 + kLegTaper) * d.thighRadius);
    cap(thigh, {0, -0.5f * d.thigh, 0}, {0, -d.thigh, 0}, (1 - kLegTaper) * d.thighRadius);
    cap(shin, zero, {0, -0.5f * d.shin, 0}, (1 + kLegTaper) * d.shinRadius);
    cap(shin, {0, -0.5f * d.shin, 0}, {0, -d.shin, 0}, (1 - kLegTaper) * d.shinRadius);
  }
  // No capsule for the feet: the points of a foot on the floor are too few and
  // too merged with the floor to place it, and one drew the ankles off the
  // shins (measured on the tuning scenes).
  assert(c == kCapsuleCount);
}

void BodyModel::pose(const BodyPose& p, PosedBody* out) const {
  for (int s = 0; s < kSegmentCount; ++s) {
    const int parent = kSegmentParent[s];
    if (parent < 0) {
      out->world[s] = p.local[s];
      out->origin[s] = p.root;
    } else {
      out->world[s] = out->world[parent] * p.local[s];
      out->origin[s] = out->origin[parent] + out->world[parent] * segmentOffset[s];
    }
  }
  for (int j = 0; j < kJointCount; ++j) {
    const int s = kJointSegment[j];
    out->joints[j] = out->origin[s] + out->world[s] * jointOffset[j];
  }
  for (int c = 0; c < kCapsuleCount; ++c) {
    const Capsule& k = capsules[c];
    out->capA[c] = out->origin[k.segment] + out->world[k.segment] * k.a;
    out->capB[c] = out->origin[k.segment] + out->world[k.segment] * k.b;
  }
}

}  // namespace skeltrack

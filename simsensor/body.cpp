// The human body model: segment lengths from the height, joint angles within
// human limits, the 24 joints in the project's convention, and the solids
// (tapered capsules and ellipsoids) the renderer draws.
//
// Segment ratios (fractions of the standing height H) are the Drillis &
// Contini values as tabulated by Winter, "Biomechanics and Motor Control of
// Human Movement": shoulder 0.818, hip (greater trochanter) 0.530, knee 0.285,
// ankle 0.039; upper arm 0.186, forearm 0.146, hand 0.108, thigh 0.245, shank
// 0.246, foot length 0.152. Girths are this model's own choice.
#include "body.h"

#include <algorithm>
#include <cmath>

namespace simsensor {
namespace {

constexpr float kPi = 3.14159265358979f;
float rad(float degrees) { return degrees * kPi / 180.0f; }

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(V3 a) { return std::sqrt(dot(a, a)); }
V3 mid(V3 a, V3 b) { return (a + b) * 0.5f; }

struct M3 {
  float m[9];  // row by row
  V3 col(int c) const { return {m[c], m[3 + c], m[6 + c]}; }
};
M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i * 3 + j] = a.m[i * 3] * b.m[j] + a.m[i * 3 + 1] * b.m[3 + j] + a.m[i * 3 + 2] * b.m[6 + j];
  return r;
}
M3 transpose(const M3& a) { return {{a.m[0], a.m[3], a.m[6], a.m[1], a.m[4], a.m[7], a.m[2], a.m[5], a.m[8]}}; }
V3 apply(const M3& a, V3 v) {
  return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
          a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}
const M3 kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
M3 rotX(float r) {
  float c = std::cos(r), s = std::sin(r);
  return {{1, 0, 0, 0, c, -s, 0, s, c}};
}
M3 rotY(float r) {
  float c = std::cos(r), s = std::sin(r);
  return {{c, 0, s, 0, 1, 0, -s, 0, c}};
}
M3 rotZ(float r) {
  float c = std::cos(r), s = std::sin(r);
  return {{c, -s, 0, s, c, 0, 0, 0, 1}};
}
V3 v3(const Point3& p) { return {p.x, p.y, p.z}; }
Point3 p3(V3 v) { return {v.x, v.y, v.z}; }

// The camera's axes in room coordinates (columns): pitched down by the tilt.
M3 cameraAxes(const Mount& mount) { return rotX(rad(mount.tiltDeg)); }

// Lengths of one figure (mm). Body frame: x = the person's right, y = up,
// z = backward; origin on the floor under the mid-hip point. (The world is
// built as OpenNI's default mirrored view shows it: a person facing the sensor
// has their own left at negative X; the camera stage flips X when Mirror is off.)
struct Dims {
  float height;
  float headY, neckY, shoulderY, hipY, ankleY;  // heights standing upright
  float shoulderHalf, hipHalf;                  // half distance between the joint centres
  float upperArm, forearm, palm, fingers;       // wrist -> palm centre -> fingertip
  float thigh, shank, footBack, footFront;      // foot: behind / ahead of the ankle
  float girth, belly, hips, flat;               // build factors; flat = chest depth / width
};

Dims dimsOf(const Figure& f) {
  const float h = std::clamp(f.heightMm, 1400.0f, 2100.0f);
  Dims d{};
  d.height = h;
  d.headY = 0.936f * h;
  d.neckY = 0.818f * h;
  d.shoulderY = 0.808f * h;
  d.hipY = 0.530f * h;
  d.ankleY = 0.039f * h;
  d.shoulderHalf = 0.098f * h;
  d.hipHalf = 0.048f * h;
  d.upperArm = 0.186f * h;
  d.forearm = 0.146f * h;
  d.palm = 0.045f * h;
  d.fingers = 0.063f * h;
  d.thigh = 0.245f * h;
  d.shank = 0.246f * h;
  d.footBack = 0.042f * h;
  d.footFront = 0.110f * h;
  switch (f.build) {
    case Build::Slim: d.girth = 0.86f, d.belly = 0.82f, d.hips = 0.9f, d.flat = 0.66f; break;
    case Build::Average: d.girth = 1.0f, d.belly = 1.0f, d.hips = 1.0f, d.flat = 0.70f; break;
    case Build::Heavy: d.girth = 1.2f, d.belly = 1.36f, d.hips = 1.18f, d.flat = 0.82f; break;
  }
  return d;
}

// Joint limits (degrees) so every scripted pose stays humanly possible.
struct Limits {
  float lo, hi;
  float operator()(float v) const { return std::clamp(v, lo, hi); }
};
constexpr Limits kArmAbduction{-10, 180}, kArmForward{-50, 180}, kElbow{0, 150};
constexpr Limits kHipFlex{-30, 125}, kHipAbduction{-15, 50}, kKnee{0, 150}, kBend{-20, 90};

// Walking: one cycle is two steps; thigh swing, knee bend of the swinging leg
// and opposite arm swing at a full stride (degrees).
constexpr float kCyclePerHeight = 0.82f;
constexpr float kThighSwing = 24, kKneeSwing = 30, kSideSwing = 10, kArmSwing = 14;

}  // namespace

Point3 roomToCamera(const Mount& mount, const Point3& room) {
  const V3 rel = v3(room) - V3{0, mount.heightMm, 0};
  return p3(apply(transpose(cameraAxes(mount)), rel));
}

Point3 cameraToRoom(const Mount& mount, const Point3& camera) {
  return p3(apply(cameraAxes(mount), v3(camera)) + V3{0, mount.heightMm, 0});
}

Plane floorPlane(const Mount& mount) {
  const V3 n = apply(transpose(cameraAxes(mount)), V3{0, 1, 0});
  return {{n.x, n.y, n.z}, mount.heightMm};
}

Skeleton skeletonOf(const Figure& figure, const Pose& in, const Gait& gait, const Mount& mount) {
  const Dims d = dimsOf(figure);
  Pose p = in;
  // The walking cycle on top of the scripted pose.
  const float amount = std::clamp(gait.amount, 0.0f, 1.0f);
  const float phase = 2 * kPi * gait.walkedMm / (kCyclePerHeight * d.height);
  const float ahead = std::cos(rad(gait.headingDeg)), aside = std::fabs(std::sin(rad(gait.headingDeg)));
  for (int s = 0; s < 2; ++s) {
    const float sign = s == 0 ? 1.0f : -1.0f;
    const float swing = sign * std::sin(phase);
    p.hipFlex[s] += kThighSwing * amount * ahead * swing;
    p.knee[s] += kKneeSwing * amount * std::fabs(ahead) * std::max(0.0f, sign * std::cos(phase));
    p.hipAbduction[s] += kSideSwing * amount * aside * std::max(0.0f, swing);
    p.forward[s] -= kArmSwing * amount * ahead * swing * std::clamp(1 - p.abduction[s] / 45, 0.0f, 1.0f);
  }
  for (int s = 0; s < 2; ++s) {
    p.abduction[s] = kArmAbduction(p.abduction[s]);
    p.forward[s] = kArmForward(p.forward[s]);
    p.elbow[s] = kElbow(p.elbow[s]);
    p.hipFlex[s] = kHipFlex(p.hipFlex[s]);
    p.hipAbduction[s] = kHipAbduction(p.hipAbduction[s]);
    p.knee[s] = kKnee(p.knee[s]);
  }
  p.bend = kBend(p.bend);

  V3 pos[kJointCount];
  M3 ori[kJointCount];
  const V3 down{0, -1, 0};

  // Legs first: the pelvis height puts the lower ankle at its standing height.
  M3 thighR[2], shinR[2], footR[2];
  V3 hip[2], knee[2], ankle[2];
  for (int s = 0; s < 2; ++s) {
    const float side = s == 0 ? -1.0f : 1.0f;  // the left at -x
    thighR[s] = mul(rotX(rad(p.hipFlex[s])), rotZ(side * rad(p.hipAbduction[s])));
    shinR[s] = mul(thighR[s], rotX(-rad(p.knee[s])));
    hip[s] = {side * d.hipHalf, 0, 0};
    knee[s] = hip[s] + apply(thighR[s], down) * d.thigh;
    ankle[s] = knee[s] + apply(shinR[s], down) * d.shank;
  }
  const float pelvisY = d.ankleY - std::min(ankle[0].y, ankle[1].y);
  const float feet = std::clamp(p.feet, 0.0f, 1.0f);
  const V3 shift{-feet * 0.5f * (ankle[0].x + ankle[1].x), 0, -feet * 0.5f * (ankle[0].z + ankle[1].z)};
  for (int s = 0; s < 2; ++s) {
    // A foot on the floor stays flat; a lifted one follows the shin.
    const V3 shinDir = apply(shinR[s], down);
    const float lifted = std::clamp((pelvisY + ankle[s].y - d.ankleY) / (0.06f * d.height), 0.0f, 1.0f);
    footR[s] = rotX(lifted * std::atan2(-shinDir.z, -shinDir.y));
  }

  const M3 upper = rotX(-rad(p.bend));  // upper body about the hips
  const V3 pelvis = V3{0, pelvisY, 0} + shift;
  pos[3] = pelvis;                                                     // Waist
  pos[1] = pelvis + apply(upper, V3{0, d.neckY - d.hipY, 0});          // Neck
  pos[0] = pelvis + apply(upper, V3{0, d.headY - d.hipY, 0});          // Head
  pos[2] = mid(pos[1], pos[3]);                                        // Torso
  ori[0] = ori[1] = ori[2] = upper;
  ori[3] = kIdentity;

  for (int s = 0; s < 2; ++s) {
    const float side = s == 0 ? -1.0f : 1.0f;  // the left at -x
    const int base = s == 0 ? 4 : 10;  // CollarLf / CollarRt index
    const M3 raise = mul(upper, rotX(rad(p.forward[s])));
    const M3 upperArm = mul(raise, rotZ(side * rad(p.abduction[s])));
    const M3 forearm = mul(raise, rotZ(side * rad(p.abduction[s] + p.elbow[s])));
    const M3 toTPose = rotZ(-side * rad(90));  // the arm's axes are the identity when stretched sideways
    const V3 shoulder = pelvis + apply(upper, V3{side * d.shoulderHalf, d.shoulderY - d.hipY, 0});
    const V3 elbow = shoulder + apply(upperArm, down) * d.upperArm;
    const V3 foreDir = apply(forearm, down);
    const V3 wrist = elbow + foreDir * d.forearm;
    const V3 hand = wrist + foreDir * d.palm;
    pos[base] = mid(pos[1], shoulder);
    pos[base + 1] = shoulder;
    pos[base + 2] = elbow;
    pos[base + 3] = wrist;
    pos[base + 4] = hand;
    pos[base + 5] = hand + foreDir * d.fingers;
    ori[base] = upper;
    ori[base + 1] = mul(upperArm, toTPose);
    ori[base + 2] = ori[base + 3] = ori[base + 4] = ori[base + 5] = mul(forearm, toTPose);
  }
  for (int s = 0; s < 2; ++s) {
    const int base = s == 0 ? 16 : 20;  // HipLf / HipRt index
    pos[base] = pelvis + hip[s];
    pos[base + 1] = pelvis + knee[s];
    pos[base + 2] = pos[base + 3] = pelvis + ankle[s];  // Ankle and Foot: the ankle's centre
    ori[base] = thighR[s];
    ori[base + 1] = shinR[s];
    ori[base + 2] = ori[base + 3] = footR[s];
  }

  // Body frame -> room -> camera. Positive yaw turns the person to their left.
  const M3 toCamera = transpose(cameraAxes(mount));
  const M3 body = mul(toCamera, rotY(rad(p.yaw)));
  const V3 origin = apply(toCamera, V3{p.x, -mount.heightMm, p.z});
  Skeleton sk{};
  for (int j = 0; j < kJointCount; ++j) {
    const V3 w = origin + apply(body, pos[j]);
    sk[j].position[0] = w.x;
    sk[j].position[1] = w.y;
    sk[j].position[2] = w.z;
    const M3 o = mul(body, ori[j]);
    std::copy(o.m, o.m + 9, sk[j].orientation);
  }
  // Exact midpoints after the transform, as the convention defines them.
  auto midpoint = [&](int j, int a, int b) {
    for (int k = 0; k < 3; ++k) sk[j].position[k] = 0.5f * (sk[a].position[k] + sk[b].position[k]);
  };
  midpoint(2, 1, 3);   // Torso
  midpoint(4, 1, 5);   // CollarLf
  midpoint(10, 1, 11); // CollarRt
  return sk;
}

// ---- solids -------------------------------------------------------------------

namespace {

class SolidBuilder {
 public:
  explicit SolidBuilder(std::vector<Solid>& out) : out_(out) {}

  // Tapered capsule from a to b, squashed along the unit axis n by factor f (<= 1).
  void cone(V3 a, V3 b, float ra, float rb, V3 n = {0, 0, 1}, float f = 1) {
    M3 m = kIdentity;
    const float k = 1 / f - 1;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.m[i * 3 + j] += k * at(n, i) * at(n, j);
    // The hull of two spheres needs the smaller one outside the larger.
    const float len = length(b - a);
    if (len <= std::fabs(ra - rb)) {
      if (ra >= rb) b = a, rb = ra;
      else a = b, ra = rb;
    }
    push(m, a, b, ra, rb, std::max(ra, rb));
  }

  // Ellipsoid with semi-axes (sx, sy, sz) along the columns of axes.
  void ellipsoid(V3 c, const M3& axes, float sx, float sy, float sz) {
    const M3 scale{{1 / sx, 0, 0, 0, 1 / sy, 0, 0, 0, 1 / sz}};
    const M3 m = mul(axes, mul(scale, transpose(axes)));
    push(m, c, c, 1, 1, std::max({sx, sy, sz}));
  }

 private:
  static float at(V3 v, int i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; }
  void push(const M3& m, V3 a, V3 b, float ra, float rb, float worldRadius) {
    Solid s{};
    std::copy(m.m, m.m + 9, s.toLocal);
    const V3 la = apply(m, a), lb = apply(m, b);
    s.a[0] = la.x, s.a[1] = la.y, s.a[2] = la.z;
    s.b[0] = lb.x, s.b[1] = lb.y, s.b[2] = lb.z;
    s.ra = ra;
    s.rb = rb;
    s.worldA = p3(a);
    s.worldB = p3(b);
    s.worldRadius = worldRadius;
    out_.push_back(s);
  }
  std::vector<Solid>& out_;
};

}  // namespace

void bodySolids(const Figure& figure, const Skeleton& joints, std::vector<Solid>& out) {
  const Dims d = dimsOf(figure);
  const float h = d.height, g = d.girth;
  auto P = [&](int id) { return V3{joints[id - 1].position[0], joints[id - 1].position[1], joints[id - 1].position[2]}; };
  auto O = [&](int id) {
    M3 m;
    std::copy(joints[id - 1].orientation, joints[id - 1].orientation + 9, m.m);
    return m;
  };
  SolidBuilder add(out);
  const M3 upper = O(3), pelvis = O(4);
  const V3 up = upper.col(1), back = upper.col(2);

  // Head, neck, shoulders, trunk (wider at the chest than at the waist, flatter
  // front to back), pelvis.
  add.ellipsoid(P(1) + back * (-0.008f * h), O(1), 0.046f * h, 0.064f * h, 0.056f * h);
  add.cone(P(2) - up * (0.01f * h), mid(P(2), P(1)), 0.034f * h * g, 0.027f * h * g);
  add.cone(P(6), P(12), 0.034f * h * g, 0.034f * h * g, back, 0.85f);
  const V3 chest = P(2) - up * (0.105f * h), abdomen = P(4) + up * (0.09f * h);
  add.cone(abdomen, chest, 0.071f * h * d.belly, 0.086f * h * g, back, d.flat);
  add.ellipsoid(P(4) + pelvis.col(1) * (0.02f * h), pelvis, 0.088f * h * d.hips, 0.062f * h, 0.064f * h * d.hips);

  // Arms and hands (flat in the palm's plane, palms forward in a T-pose).
  for (int base : {5, 11}) {
    const V3 shoulder = P(base + 1), elbow = P(base + 2), wrist = P(base + 3), tip = P(base + 5);
    add.cone(shoulder, elbow, 0.029f * h * g, 0.023f * h * g);
    add.cone(elbow, wrist, 0.022f * h * g, 0.016f * h * g);
    const V3 along = (tip - wrist) * (1 / length(tip - wrist));
    const float tipR = 0.012f * h;
    add.cone(wrist + along * (0.01f * h), tip - along * tipR, 0.024f * h, tipR, O(base + 4).col(2), 0.45f);
  }
  // Legs and feet (pointing forward).
  for (int base : {17, 21}) {
    const V3 hip = P(base), knee = P(base + 1), ankle = P(base + 2);
    add.cone(hip, knee, 0.05f * h * g, 0.033f * h * g);
    add.cone(knee, ankle, 0.031f * h * g, 0.018f * h * g);
    const M3 foot = O(base + 3);
    const float heelR = 0.022f * h, toeR = 0.014f * h;
    const V3 heel = ankle + apply(foot, V3{0, -(d.ankleY - heelR), d.footBack - heelR});
    const V3 toe = ankle + apply(foot, V3{0, -(d.ankleY - toeR), -(d.footFront - toeR)});
    add.cone(heel, toe, heelR, toeR);
  }

  // Clothing that hides the hips' outline; its hem follows the knees.
  const V3 knees = mid(P(18), P(22));
  const float kneeGap = 0.5f * length(P(18) - P(22));
  switch (figure.clothing) {
    case Clothing::None:
      break;
    case Clothing::Coat:
      add.cone(P(2) - up * (0.09f * h), knees + pelvis.col(1) * (0.05f * h), 0.09f * h * g,
               kneeGap + 0.07f * h * g, back, 0.78f);
      break;
    case Clothing::Skirt:
      add.cone(P(4) + up * (0.08f * h), knees + pelvis.col(1) * (0.03f * h), 0.076f * h * d.belly,
               kneeGap + 0.07f * h * g, pelvis.col(2), 0.8f);
      break;
  }
}

}  // namespace simsensor

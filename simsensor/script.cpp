// Scene scripts, the body model and the depth projection.
#include "script.h"

#include <cmath>
#include <stdexcept>

namespace simsensor {
namespace {

constexpr float kPi = 3.14159265358979f;
float rad(float degrees) { return degrees * kPi / 180.0f; }

// ---- scripts ---------------------------------------------------------------

Pose at(float x, float z, float yaw = 0) {
  Pose p;
  p.x = x;
  p.z = z;
  p.yaw = yaw;
  return p;
}
Pose psi(Pose p) {
  p.abduction[0] = p.abduction[1] = 90;
  p.elbow[0] = p.elbow[1] = 90;
  p.forward[0] = p.forward[1] = 0;
  return p;
}
Pose arms(Pose p, float abductionLf, float elbowLf, float abductionRt, float elbowRt, float forward = 0) {
  p.abduction[0] = abductionLf;
  p.elbow[0] = elbowLf;
  p.abduction[1] = abductionRt;
  p.elbow[1] = elbowRt;
  p.forward[0] = p.forward[1] = forward;
  return p;
}

// One person standing at (x, z) holding Psi for frames [0, psiUntil), then arms down.
Person stander(float x, float z, int enter, int psiUntil) {
  Person p;
  p.enter = enter;
  p.keys = {{enter, psi(at(x, z))}, {psiUntil, psi(at(x, z))}, {psiUntil + 10, at(x, z)}};
  return p;
}

SceneScript demoScene() {
  SceneScript s;
  s.loopFrames = 900;  // 30 s; everybody has left before the loop starts again

  Person a;  // walks in from the left, calibrates, moves, leaves at 660
  a.enter = 0;
  a.exit = 660;
  a.keys = {
      {0, at(-2300, 2500)},
      {60, at(-300, 2500)},
      {70, psi(at(-300, 2500))},
      {150, psi(at(-300, 2500))},
      {165, at(-300, 2500)},
      // waves the right arm
      {180, arms(at(-300, 2500), 10, 10, 120, 30)},
      {195, arms(at(-300, 2500), 10, 10, 120, 70)},
      {210, arms(at(-300, 2500), 10, 10, 120, 30)},
      {225, arms(at(-300, 2500), 10, 10, 120, 70)},
      {240, at(-300, 2500)},
      // steps to the right and closer
      {300, at(300, 2200)},
      // turns to its left and back
      {330, at(300, 2200, 45)},
      {360, at(300, 2200, 45)},
      {390, at(300, 2200, 0)},
      // both arms forward, then out
      {420, arms(at(300, 2200), 10, 0, 10, 0, 90)},
      {450, arms(at(300, 2200), 90, 0, 90, 0)},
      {480, at(300, 2200)},
      {540, at(-200, 2300)},
      {600, at(-200, 2300)},
      {660, at(-2300, 2300)},
  };

  Person b;  // enters from the right at 300; slot 0 after a has left
  b.enter = 300;
  b.exit = 880;
  b.keys = {
      {300, at(2300, 3000)},
      {360, at(900, 3000)},
      {370, psi(at(900, 3000))},
      {450, psi(at(900, 3000))},
      {465, at(900, 3000)},
      {660, at(900, 3000)},
      {720, at(0, 2600)},
      {735, arms(at(0, 2600), 120, 40, 120, 40)},
      {750, arms(at(0, 2600), 120, 80, 120, 80)},
      {765, arms(at(0, 2600), 120, 40, 120, 40)},
      {780, at(0, 2600, -30)},
      {840, at(0, 2600)},
      {880, at(2400, 2600)},
  };

  Person c;  // third and fourth people: four in the room from 460 to 600
  c.enter = 440;
  c.exit = 600;
  c.keys = {{440, at(-2300, 3400)}, {500, at(-1100, 3400)}, {560, at(-1100, 3400)}, {600, at(-2500, 3400)}};

  Person d;
  d.enter = 460;
  d.exit = 610;
  d.keys = {{460, at(2400, 3500)}, {520, at(1400, 3500)}, {525, psi(at(1400, 3500))},
            {560, psi(at(1400, 3500))}, {570, at(1400, 3500)}, {610, at(2600, 3500)}};

  s.people = {a, b, c, d};
  return s;
}

}  // namespace

SceneScript loadScene(const std::string& name) {
  SceneScript s;
  if (name == "demo") return demoScene();
  if (name == "empty") return s;
  if (name == "standing") {
    s.people = {stander(0, 2500, 0, 90)};
  } else if (name == "two") {
    Person a = stander(-500, 2600, 0, 90);
    a.keys.push_back({120, at(-500, 2600)});
    a.keys.push_back({150, at(-2500, 2600)});
    a.exit = 150;
    Person b = stander(600, 2400, 30, 120);
    b.keys.push_back({160, at(600, 2400)});
    b.keys.push_back({200, at(200, 2300)});
    s.people = {a, b};
  } else if (name == "four") {
    s.people = {stander(-1200, 3000, 0, 1 << 30), stander(-400, 3000, 3, 1 << 30),
                stander(400, 3000, 6, 1 << 30), stander(1200, 3000, 9, 1 << 30)};
  } else if (name == "failcal") {
    Person p = stander(0, 2500, 0, 1 << 30);
    p.calibrationFailures = 3;
    s.people = {p};
  } else if (name == "nopsi") {
    Person p;
    p.keys = {{0, at(0, 2500)}, {30, arms(at(0, 2500), 40, 10, 40, 10)}, {60, at(0, 2500)}};
    s.people = {p};
  } else {
    throw std::invalid_argument("simulated sensor: unknown scene \"" + name + "\"");
  }
  return s;
}

const std::vector<std::string>& sceneNames() {
  static const std::vector<std::string> names = {"demo", "standing", "two", "four", "failcal", "nopsi", "empty"};
  return names;
}

bool isSceneName(const std::string& name) {
  for (const auto& n : sceneNames())
    if (n == name) return true;
  return false;
}

Pose poseAt(const Person& person, int frame, float* walkedMm) {
  const auto& k = person.keys;
  float walked = 0;
  if (k.empty()) {
    *walkedMm = 0;
    return Pose{};
  }
  if (frame <= k.front().frame) {
    *walkedMm = 0;
    return k.front().pose;
  }
  for (size_t i = 0; i + 1 < k.size(); ++i) {
    const Pose& p0 = k[i].pose;
    const Pose& p1 = k[i + 1].pose;
    float step = std::hypot(p1.x - p0.x, p1.z - p0.z);
    if (frame < k[i + 1].frame) {
      float t = float(frame - k[i].frame) / float(k[i + 1].frame - k[i].frame);
      auto mix = [t](float a, float b) { return a + (b - a) * t; };
      Pose p;
      p.x = mix(p0.x, p1.x);
      p.z = mix(p0.z, p1.z);
      p.yaw = mix(p0.yaw, p1.yaw);
      for (int s = 0; s < 2; ++s) {
        p.abduction[s] = mix(p0.abduction[s], p1.abduction[s]);
        p.elbow[s] = mix(p0.elbow[s], p1.elbow[s]);
        p.forward[s] = mix(p0.forward[s], p1.forward[s]);
      }
      *walkedMm = walked + step * t;
      return p;
    }
    walked += step;
  }
  *walkedMm = walked;
  return k.back().pose;
}

bool holdsPsi(const Pose& p) {
  for (int s = 0; s < 2; ++s) {
    if (std::fabs(p.abduction[s] - 90) > 15 || std::fabs(p.elbow[s] - 90) > 20 || std::fabs(p.forward[s]) > 20)
      return false;
  }
  return true;
}

// ---- body model --------------------------------------------------------------

namespace {

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }

struct M3 {
  float m[9];  // row by row
};
M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i * 3 + j] = a.m[i * 3] * b.m[j] + a.m[i * 3 + 1] * b.m[3 + j] + a.m[i * 3 + 2] * b.m[6 + j];
  return r;
}
V3 apply(const M3& a, V3 v) {
  return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
          a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}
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

// Body frame: x = the person's right, y = up, z = backward (right-handed; equal
// to the world axes when the person faces the sensor). Heights above the floor, mm.
constexpr float kHipHeight = 920, kWaistHeight = 960, kTorsoHeight = 1180, kNeckHeight = 1480,
                kHeadHeight = 1640, kCollarHeight = 1450, kShoulderHeight = 1420;
constexpr float kHipHalfWidth = 95, kCollarHalfWidth = 70, kShoulderHalfWidth = 180;
constexpr float kUpperArm = 280, kForearm = 250, kWristToHand = 70, kHandToFingertip = 90;
constexpr float kThigh = 430, kShin = 420;
constexpr float kStrideMm = 1200;      // walked distance of one full leg cycle
constexpr float kLegSwingDeg = 25;     // thigh swing amplitude while walking
constexpr float kKneeBendDeg = 30;     // knee bend at mid swing

}  // namespace

Skeleton skeletonOf(const Pose& pose, float walkedMm) {
  const M3 body = rotY(rad(pose.yaw));
  const V3 root{pose.x, kFloorY, pose.z};
  Skeleton sk{};
  auto put = [&](int id, V3 local, const M3& frame) {
    V3 w = root + apply(body, local);
    Joint& j = sk[id - 1];
    j.position[0] = w.x;
    j.position[1] = w.y;
    j.position[2] = w.z;
    M3 o = mul(body, frame);
    for (int i = 0; i < 9; ++i) j.orientation[i] = o.m[i];
  };
  const M3 none = rotX(0);
  const V3 down{0, -1, 0};

  put(1, {0, kHeadHeight, 0}, none);
  put(2, {0, kNeckHeight, 0}, none);
  put(3, {0, kTorsoHeight, 0}, none);
  put(4, {0, kWaistHeight, 0}, none);

  // Arms: side -1 = left (ids 5..10), +1 = right (ids 11..16).
  for (int s = 0; s < 2; ++s) {
    const float side = s == 0 ? -1.0f : 1.0f;
    const int base = s == 0 ? 5 : 11;
    const M3 upper = mul(rotX(rad(pose.forward[s])), rotZ(side * rad(pose.abduction[s])));
    const M3 fore = mul(rotX(rad(pose.forward[s])), rotZ(side * rad(pose.abduction[s] + pose.elbow[s])));
    const V3 collar{side * kCollarHalfWidth, kCollarHeight, 0};
    const V3 shoulder{side * kShoulderHalfWidth, kShoulderHeight, 0};
    const V3 elbow = shoulder + apply(upper, down) * kUpperArm;
    const V3 foreDir = apply(fore, down);
    const V3 wrist = elbow + foreDir * kForearm;
    const V3 hand = wrist + foreDir * kWristToHand;
    const V3 tip = hand + foreDir * kHandToFingertip;
    put(base, collar, none);
    put(base + 1, shoulder, upper);
    put(base + 2, elbow, fore);
    put(base + 3, wrist, fore);
    put(base + 4, hand, fore);
    put(base + 5, tip, fore);
  }

  // Legs swing in opposite phase with the distance walked.
  const float phase = 2 * kPi * walkedMm / kStrideMm;
  for (int s = 0; s < 2; ++s) {
    const float side = s == 0 ? -1.0f : 1.0f;
    const int base = s == 0 ? 17 : 21;
    const float swing = (s == 0 ? 1 : -1) * kLegSwingDeg * std::sin(phase);
    const float knee = kKneeBendDeg * std::fabs(std::sin(phase));
    const M3 thigh = rotX(rad(swing));
    const M3 shin = rotX(rad(swing - knee));
    const V3 hip{side * kHipHalfWidth, kHipHeight, 0};
    const V3 kneePos = hip + apply(thigh, down) * kThigh;
    const V3 ankle = kneePos + apply(shin, down) * kShin;
    const V3 foot = ankle + V3{0, -40, -120};
    put(base, hip, thigh);
    put(base + 1, kneePos, shin);
    put(base + 2, ankle, shin);
    put(base + 3, foot, none);
  }
  return sk;
}

const std::vector<Capsule>& bodyCapsules() {
  // Joint indices are ids - 1 (0 Head, 1 Neck, 2 Torso, 3 Waist, 4 CollarLf, ...).
  static const std::vector<Capsule> capsules = {
      {0, 0, 110},   // head
      {0, 1, 60},    // neck
      {1, 3, 130},   // spine
      {4, 16, 95},   // left flank
      {10, 20, 95},  // right flank
      {5, 11, 65},   // shoulders
      {16, 20, 90},  // pelvis
      {5, 6, 50},    {6, 7, 42},   {7, 9, 38},   // left arm
      {11, 12, 50},  {12, 13, 42}, {13, 15, 38},  // right arm
      {16, 17, 75},  {17, 18, 55}, {18, 19, 45},  // left leg
      {20, 21, 75},  {21, 22, 55}, {22, 23, 45},  // right leg
  };
  return capsules;
}

// ---- projection --------------------------------------------------------------

Point3 worldToProjective(const Point3& w) {
  // Same operations and types as OpenNI 1.x's xnConvertRealWorldToProjective,
  // so the results are bit-identical.
  const double xToZ = std::tan(kHorizontalFov / 2) * 2;
  const double yToZ = std::tan(kVerticalFov / 2) * 2;
  const double coeffX = kDepthWidth / xToZ;
  const double coeffY = kDepthHeight / yToZ;
  const uint32_t halfX = kDepthWidth / 2;
  const uint32_t halfY = kDepthHeight / 2;
  Point3 p;
  p.x = (float)coeffX * w.x / w.z + halfX;
  p.y = halfY - (float)coeffY * w.y / w.z;
  p.z = w.z;
  return p;
}

}  // namespace simsensor

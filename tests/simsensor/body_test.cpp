// The simulated people and rooms: the joint convention (T-pose orientations,
// how joint positions relate, which side "Lf" is) in every frame of every
// scene, the shaped body's depth profile, furniture drawn but never labelled,
// the floor where the sensor's height and tilt put it, and the documented
// timelines of the later scenes (everybody calibrates with the pose).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "body.h"
#include "render.h"
#include "scene.h"

namespace {

using simsensor::Joint;
using simsensor::Point3;
using simsensor::Skeleton;

// OpenNI joint ids.
enum : int {
  kHead = 1, kNeck, kTorso, kWaist, kCollarLf, kShoulderLf, kElbowLf, kWristLf, kHandLf, kFingertipLf,
  kCollarRt, kShoulderRt, kElbowRt, kWristRt, kHandRt, kFingertipRt, kHipLf, kKneeLf, kAnkleLf, kFootLf,
  kHipRt, kKneeRt, kAnkleRt, kFootRt
};

Point3 pos(const Skeleton& s, int id) {
  const float* p = s[id - 1].position;
  return {p[0], p[1], p[2]};
}
float dist(Point3 a, Point3 b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)); }
Point3 mid(Point3 a, Point3 b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2}; }
// Column c of a joint's orientation: one of its axes in real-world coordinates.
Point3 axis(const Skeleton& s, int id, int c) {
  const float* m = s[id - 1].orientation;
  return {m[c], m[3 + c], m[6 + c]};
}
float dot(Point3 a, Point3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Point3 sub(Point3 a, Point3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

TEST(JointConvention, TPoseFacingTheSensorIsTheIdentityWithTheLeftAtNegativeX) {
  const simsensor::Figure figures[] = {{1500, simsensor::Build::Slim, simsensor::Clothing::Skirt},
                                       {1750, simsensor::Build::Average, simsensor::Clothing::None},
                                       {1950, simsensor::Build::Heavy, simsensor::Clothing::Coat}};
  simsensor::Pose tpose;
  tpose.x = 200;
  tpose.z = 2600;
  for (int s = 0; s < 2; ++s) {
    tpose.abduction[s] = 90;
    tpose.elbow[s] = 0;
  }
  for (const auto& figure : figures) {
    SCOPED_TRACE(figure.heightMm);
    const Skeleton sk = simsensor::skeletonOf(figure, tpose, simsensor::Gait{}, simsensor::Mount{});
    for (int j = 1; j <= simsensor::kJointCount; ++j)
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(sk[j - 1].orientation[k], k % 4 == 0 ? 1 : 0, 1e-5) << "joint " << j;
    // OpenNI's default mirrored view: the person's own left is on the image's left, -X.
    const int leftRight[][2] = {{kCollarLf, kCollarRt}, {kShoulderLf, kShoulderRt}, {kHandLf, kHandRt},
                                {kFingertipLf, kFingertipRt}, {kHipLf, kHipRt}, {kFootLf, kFootRt}};
    for (const auto& lr : leftRight) {
      EXPECT_LT(pos(sk, lr[0]).x, pos(sk, kTorso).x) << "joint " << lr[0];
      EXPECT_GT(pos(sk, lr[1]).x, pos(sk, kTorso).x) << "joint " << lr[1];
    }
    // Arms stretched sideways at shoulder height; standing upright on the floor.
    EXPECT_NEAR(pos(sk, kFingertipLf).y, pos(sk, kShoulderLf).y, 1);
    EXPECT_NEAR(pos(sk, kHead).x, 200, 1);
    EXPECT_GT(pos(sk, kHead).y, pos(sk, kNeck).y);
    EXPECT_NEAR(pos(sk, kHead).y - simsensor::kFloorY, 0.936f * figure.heightMm, 0.01f * figure.heightMm);
    EXPECT_NEAR(pos(sk, kAnkleLf).y - simsensor::kFloorY, 0.039f * figure.heightMm, 1);
  }
}

// Every frame of every scene: the positions the convention defines from other
// joints, rigid segments, rotation matrices, nobody under the floor, and the
// left side on the person's left.
TEST(JointConvention, HoldsInEveryFrameOfEveryScene) {
  for (const std::string& scene : simsensor::sceneNames()) {
    SCOPED_TRACE(scene);
    simsensor::WorldConfig config;
    config.scene = scene;
    simsensor::GroundTruth truth(config);
    std::map<simsensor::UserId, std::vector<float>> segments;  // first frame's segment lengths
    int checked = 0;
    for (int f = 0; f < 1800 && checked < 200000; f += 2) {
      const simsensor::World& w = truth.at(f);
      for (const auto& u : w.users()) {
        const Skeleton& s = u.truth;
        ++checked;
        auto near = [](Point3 a, Point3 b) { return dist(a, b) < 0.05f; };
        ASSERT_TRUE(near(pos(s, kTorso), mid(pos(s, kNeck), pos(s, kWaist)))) << "Torso, frame " << f;
        ASSERT_TRUE(near(pos(s, kCollarLf), mid(pos(s, kNeck), pos(s, kShoulderLf)))) << "CollarLf, frame " << f;
        ASSERT_TRUE(near(pos(s, kCollarRt), mid(pos(s, kNeck), pos(s, kShoulderRt)))) << "CollarRt, frame " << f;
        ASSERT_TRUE(near(pos(s, kWaist), mid(pos(s, kHipLf), pos(s, kHipRt)))) << "Waist, frame " << f;
        ASSERT_TRUE(near(pos(s, kFootLf), pos(s, kAnkleLf)) && near(pos(s, kFootRt), pos(s, kAnkleRt)))
            << "Foot, frame " << f;
        for (int j = 1; j <= simsensor::kJointCount; ++j) {
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
              ASSERT_NEAR(dot(axis(s, j, a), axis(s, j, b)), a == b ? 1 : 0, 1e-4) << "joint " << j << " frame " << f;
          const Point3 room = simsensor::cameraToRoom(w.room().mount, pos(s, j));
          ASSERT_GT(room.y, 0) << "joint " << j << " under the floor, frame " << f;
        }
        // The left joints lie on the person's own left: against the pelvis' and
        // the upper body's X axes, which point to the person's right in the
        // default mirrored view.
        ASSERT_LT(dot(sub(pos(s, kHipLf), pos(s, kHipRt)), axis(s, kWaist, 0)), 0) << "frame " << f;
        ASSERT_LT(dot(sub(pos(s, kShoulderLf), pos(s, kShoulderRt)), axis(s, kTorso, 0)), 0) << "frame " << f;
        const std::vector<float> len = {dist(pos(s, kShoulderLf), pos(s, kElbowLf)), dist(pos(s, kElbowRt), pos(s, kWristRt)),
                                        dist(pos(s, kHipLf), pos(s, kKneeLf)),       dist(pos(s, kKneeRt), pos(s, kAnkleRt)),
                                        dist(pos(s, kNeck), pos(s, kWaist)),         dist(pos(s, kWristLf), pos(s, kFingertipLf))};
        auto first = segments.emplace(u.id, len).first->second;
        for (size_t i = 0; i < len.size(); ++i) ASSERT_NEAR(len[i], first[i], 0.5f) << "segment " << i << " frame " << f;
      }
    }
    if (scene != "empty") {
      EXPECT_GT(checked, 0);
    }
  }
}

// Rendered "standing" holding Psi (upper arms level with the shoulders, so the
// trunk's outline is free): the chest is wider than the waist, and the front
// of the chest is flatter than a round section would be.
TEST(ShapedBody, ChestIsWiderThanTheWaistAndFlatterFrontToBack) {
  simsensor::WorldConfig config;
  config.scene = "standing";
  config.noise = simsensor::Noise::None;  // the ideal depth
  simsensor::GroundTruth truth(config, /*render=*/true);
  const simsensor::World& w = truth.at(50);
  ASSERT_EQ(w.users().size(), 1u);
  const Skeleton& s = w.users()[0].truth;
  const Point3 neck = pos(s, kNeck), waist = pos(s, kWaist);
  auto level = [&](float t) { return Point3{waist.x + t * (neck.x - waist.x), waist.y + t * (neck.y - waist.y), waist.z}; };
  const float coeffX = simsensor::kDepthWidth / (2 * std::tan(float(simsensor::kHorizontalFov) / 2));

  struct Section {
    float widthMm, reliefMm;
  };
  // The body's section at a height: its width, and how much deeper its outline
  // lies than its nearest point.
  auto section = [&](Point3 at) {
    const Point3 px = simsensor::worldToProjective(at);
    const int v = int(px.y);
    int u0 = int(px.x), u1 = int(px.x);
    auto label = [&](int u) { return w.labelMap()[size_t(v) * simsensor::kDepthWidth + u]; };
    auto depth = [&](int u) { return w.depthMap()[size_t(v) * simsensor::kDepthWidth + u]; };
    EXPECT_EQ(label(u0), 1);
    while (u0 > 0 && label(u0 - 1) == 1) --u0;
    while (u1 + 1 < simsensor::kDepthWidth && label(u1 + 1) == 1) ++u1;
    int nearest = depth(u0);
    for (int u = u0; u <= u1; ++u) nearest = std::min<int>(nearest, depth(u));
    const float edges = 0.5f * (depth(u0) + depth(u1));
    return Section{(u1 - u0 + 1) * float(nearest) / coeffX, edges - nearest};
  };
  const Section chest = section(level(0.65f));   // 0.72 of the height
  const Section belly = section(level(0.30f));   // 0.62 of the height: the narrowest part
  EXPECT_GT(chest.widthMm, 1.1f * belly.widthMm) << "chest " << chest.widthMm << " mm, waist " << belly.widthMm << " mm";
  EXPECT_GT(chest.widthMm, 250);
  EXPECT_LT(chest.widthMm, 400);
  // A round section would be as deep as half its width.
  EXPECT_LT(chest.reliefMm, 0.8f * chest.widthMm / 2) << "relief " << chest.reliefMm << " mm";
  EXPECT_GT(chest.reliefMm, 0.3f * chest.widthMm / 2);
}

TEST(Room, FurnitureIsDrawnButNeverLabelled) {
  simsensor::WorldConfig config;
  config.scene = "seated";
  config.noise = simsensor::Noise::None;  // the ideal depth
  simsensor::GroundTruth truth(config, /*render=*/true);
  const simsensor::World& w0 = truth.at(0);
  ASSERT_FALSE(w0.room().furniture.empty());
  const size_t pixels = size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight;
  const std::vector<uint16_t> room(w0.depthMap(), w0.depthMap() + pixels);
  simsensor::Room bare = w0.room();
  bare.furniture.clear();
  std::vector<uint16_t> bareDepth(pixels);
  simsensor::renderRoom(bare, bareDepth.data());
  std::vector<size_t> furniture;
  for (size_t p = 0; p < pixels; ++p)
    if (room[p] < bareDepth[p]) furniture.push_back(p);
  ASSERT_GT(furniture.size(), 5000u) << "the chair and table are hardly visible";

  // While the person walks past, sits down and gets up again.
  int hiddenByPerson = 0, labelledFrames = 0;
  for (int f = 0; f < 520; f += 10) {
    const simsensor::World& w = truth.at(f);
    bool labelled = false;
    for (size_t p : furniture) {
      const uint16_t label = w.labelMap()[p];
      if (label == 0) {
        ASSERT_EQ(w.depthMap()[p], room[p]) << "frame " << f << " pixel " << p;
      } else {
        ASSERT_LT(w.depthMap()[p], room[p]) << "labelled pixel behind the furniture, frame " << f;
        ++hiddenByPerson;
        labelled = true;
      }
    }
    labelledFrames += labelled;
  }
  EXPECT_GT(hiddenByPerson, 0) << "the person never passed in front of the furniture";
  EXPECT_GT(labelledFrames, 5);
}

// Down the image's middle column a ray at elevation phi (above the optical
// axis) of a sensor at height h pitched down by theta meets the floor at depth
// Z = h cos(phi) / sin(theta - phi).
TEST(Room, FloorIsWhereTheSensorsHeightAndTiltPutIt) {
  struct Case {
    const char* scene;
    float heightMm, tiltDeg;
  };
  const float coeffY = simsensor::kDepthHeight / (2 * std::tan(float(simsensor::kVerticalFov) / 2));
  for (const Case& c : {Case{"standing", 1000, 0}, Case{"tilt", 1800, 10}, Case{"near", 1100, 0}}) {
    SCOPED_TRACE(c.scene);
    simsensor::WorldConfig config;
    config.scene = c.scene;
    config.noise = simsensor::Noise::None;  // the ideal depth
    simsensor::GroundTruth truth(config, /*render=*/true);
    const simsensor::World& w = truth.at(0);  // nobody in view yet
    EXPECT_EQ(w.room().mount.heightMm, c.heightMm);
    EXPECT_EQ(w.room().mount.tiltDeg, c.tiltDeg);
    const float theta = c.tiltDeg * 3.14159265f / 180;
    int rows = 0;
    for (int v = simsensor::kDepthHeight - 1; v >= 0; --v) {
      const float phi = std::atan((simsensor::kDepthHeight / 2 - v) / coeffY);
      if (theta - phi < 0.05f) break;
      if (c.heightMm / std::tan(theta - phi) > w.room().backWallZ - 300) break;  // the back wall comes first
      const float along = c.heightMm / std::sin(theta - phi);
      const float expected = along * std::cos(phi);
      EXPECT_NEAR(w.depthMap()[size_t(v) * simsensor::kDepthWidth + simsensor::kDepthWidth / 2], expected,
                  1.0f + 1e-3f * expected)  // rounding, and float error at grazing angles
          << "row " << v;
      ++rows;
    }
    EXPECT_GT(rows, 40);
    // The floor plane of the ground truth agrees.
    const simsensor::Plane floor = simsensor::floorPlane(w.room().mount);
    EXPECT_NEAR(floor.normal[1], std::cos(theta), 1e-5);
    EXPECT_NEAR(floor.normal[2], -std::sin(theta), 1e-5) << "a sensor pitched down sees the floor rise with depth";
    EXPECT_EQ(floor.offsetMm, c.heightMm);
  }
}

// The later scenes' timelines as README.md documents them: each person
// calibrates with the Psi pose after entering and is tracked until leaving
// (but for the passer-by in "pass", who never holds it).
TEST(NewScenes, TimelinesAsDocumented) {
  struct Row {
    const char* scene;
    simsensor::UserId user;
    int enter, tracked, lost;  // frames; lost -1 = stays
  };
  const Row rows[] = {
      {"near", 1, 0, 79, 431},       {"far", 1, 0, 121, 455},      {"edge", 1, 0, 96, 480},
      {"crossing", 1, 0, 58, 397},   {"crossing", 2, 30, 105, 393}, {"seated", 1, 0, 70, 509},
      {"moves", 1, 0, 104, 1004},    {"moves", 2, 1013, 1118, 1620}, {"tilt", 1, 0, 76, 322},
      {"tilt", 2, 45, 129, 381},     {"pass", 1, 0, -1, 278},       {"pass", 2, 10, 125, 390},
      {"close", 1, 0, 57, 260},
      {"distant", 1, 0, 94, 477},    {"distant", 2, 60, 152, 496},  {"pitched", 1, 0, 94, 393},
      {"pitched", 2, 100, 192, 657}, {"exits", 1, 0, 84, 633},      {"exits", 2, 240, 329, 767},
      {"row", 1, 25, 171, 384},      {"row", 2, 25, 171, 384},      {"row", 3, 55, 171, 297},
      {"row", 4, 55, 171, 297},
      {"coats", 1, 0, 85, 545},      {"coats", 2, 40, 126, 549},    {"coats", 3, 220, 325, 755},
      {"perched", 1, 0, 89, 634},    {"perched", 2, 60, 150, 659},
      {"high", 1, 0, 78, 544},       {"high", 2, 50, 141, 566},
      {"sidle", 1, 0, 81, 742},      {"sidle", 2, 120, 198, 718},
  };
  std::map<std::string, std::vector<Row>> byScene;
  for (const Row& r : rows) byScene[r.scene].push_back(r);
  for (const auto& [scene, expected] : byScene) {
    SCOPED_TRACE(scene);
    simsensor::WorldConfig config;
    config.scene = scene;
    simsensor::GroundTruth truth(config);
    std::map<simsensor::UserId, Row> seen;
    for (int f = 0; f < 1700; ++f) {
      const simsensor::World& w = truth.at(f);
      for (const auto& e : w.events()) {
        if (e.kind == simsensor::Event::NewUser) seen[e.user] = Row{"", e.user, f, -1, -1};
        if (e.kind == simsensor::Event::LostUser) seen[e.user].lost = f;
      }
      for (const auto& u : w.users())
        if (u.tracked && seen[u.id].tracked < 0) seen[u.id].tracked = f;
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (const Row& r : expected) {
      const Row& s = seen[r.user];
      EXPECT_EQ(s.enter, r.enter) << "user " << r.user;
      EXPECT_EQ(s.tracked, r.tracked) << "user " << r.user;
      EXPECT_EQ(s.lost, r.lost) << "user " << r.user;
      EXPECT_LE(s.tracked - s.enter, 150) << "calibrated long after entering";
    }
  }
}

}  // namespace

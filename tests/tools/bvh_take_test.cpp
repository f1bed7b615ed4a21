// The BVH take writer, checked the way an importer sees the file: read it
// back, rebuild the joints by forward kinematics and compare with the poses
// that went in (a walking, turning person from the simulated scene; poses
// whose orientations cannot be believed; bone lengths that vary), plus the
// empty-slot policy, units and the header.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"
#include "server/core/skeleton.h"
#include "tests/support/expected_slots.h"
#include "tests/support/process.h"
#include "tests/tools/bvh_fk.h"
#include "tools/bvh_take.h"

namespace {

using Bvh::BodyPose;

// The BVH joint at each body joint's position (file order of the writer).
constexpr int kBvhOfBody[Bvh::kBodyJoints] = {3, 2, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

BodyPose poseOf(const simsensor::Skeleton& skeleton) {
  BodyPose pose{};
  for (int b = 0; b < Bvh::kBodyJoints; ++b) {
    const simsensor::Joint& joint = skeleton[static_cast<size_t>(Rigstream::kBodyJoints[b]) - 1];
    for (int k = 0; k < 3; ++k) pose.position[b][k] = joint.position[k];
    const auto q = TestSupport::quaternionOf(joint.orientation);
    for (int k = 0; k < 4; ++k) pose.quaternion[b][k] = q[static_cast<size_t>(k)];
  }
  return pose;
}

// The first person of the demo scene from calibration until they leave:
// walking, turning, waving (about 500 frames).
std::vector<BodyPose> demoTake() {
  simsensor::WorldConfig config;
  config.scene = "demo";
  config.render = false;
  simsensor::GroundTruth truth(config);
  std::vector<BodyPose> poses;
  unsigned first = 0;
  for (int64_t f = 0; f < 900; ++f) {
    const auto& users = truth.at(f).users();
    if (users.empty() || !users[0].tracked) continue;
    if (first == 0) first = users[0].id;
    if (users[0].id != first) break;
    poses.push_back(poseOf(users[0].truth));
  }
  return poses;
}

BvhFk::File writeAndRead(const Bvh::BvhTake& take, Bvh::Units units = Bvh::Units::Centimetres) {
  TestSupport::ScratchDir dir;
  std::string error;
  EXPECT_TRUE(take.write(dir.file("take.bvh"), units, error)) << error;
  BvhFk::File file;
  EXPECT_TRUE(BvhFk::parse(dir.read("take.bvh"), file, error)) << error;
  return file;
}

// Distance (mm) between a rebuilt body joint and the pose's.
double positionError(const BvhFk::Pose& fk, const BodyPose& pose, int b, double mmPerUnit) {
  double d2 = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = fk.position[static_cast<size_t>(kBvhOfBody[b])][static_cast<size_t>(k)] * mmPerUnit - pose.position[b][k];
    d2 += d * d;
  }
  return std::sqrt(d2);
}

double distance(const float* a, const float* b) {
  return std::sqrt(std::pow(a[0] - b[0], 2) + std::pow(a[1] - b[1], 2) + std::pow(a[2] - b[2], 2));
}

// Largest distance (mm) over every frame and every joint but the feet, and
// how far the feet are off their own bone beyond the bone length change: a
// BVH bone has one length, so a foot lands on the knee-foot line at the
// take's median length (the simulated foot point sits ahead of the ankle, so
// its distance from the knee changes as the knee bends).
struct Errors {
  double joints = 0, feet = 0;
};
Errors worstErrors(const BvhFk::File& file, const std::vector<BodyPose>& poses, double mmPerUnit) {
  Errors worst;
  for (size_t f = 0; f < poses.size(); ++f) {
    const auto fk = BvhFk::forwardKinematics(file, static_cast<int>(f));
    for (int b = 0; b < Bvh::kBodyJoints; ++b) {
      const double error = positionError(fk, poses[f], b, mmPerUnit);
      if (b == Bvh::kFootLf || b == Bvh::kFootRt) {
        const int knee = b - 1;
        const double median = std::fabs(file.joints[static_cast<size_t>(kBvhOfBody[b])].offset[1]) * mmPerUnit;
        const double lengthChange = std::fabs(distance(poses[f].position[b], poses[f].position[knee]) - median);
        worst.feet = std::max(worst.feet, std::fabs(error - lengthChange));
      } else {
        worst.joints = std::max(worst.joints, error);
      }
    }
  }
  return worst;
}

// Quaternion helpers for poses with a known twist (w, x, y, z).
using Quat = std::array<double, 4>;
Quat multiply(const Quat& a, const Quat& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}
Quat turnOnto(const double a[3], const double b[3]) {  // smallest turn from unit a to unit b
  Quat q = {1 + a[0] * b[0] + a[1] * b[1] + a[2] * b[2], a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
            a[0] * b[1] - a[1] * b[0]};
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= n;
  return q;
}
BvhFk::Mat3 matrixOf(const Quat& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}
double degreesBetween(const BvhFk::Mat3& a, const BvhFk::Mat3& b) {
  double trace = 0;  // of a^T b
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) trace += a[static_cast<size_t>(k)][static_cast<size_t>(i)] * b[static_cast<size_t>(k)][static_cast<size_t>(i)];
  return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
}

TEST(BvhTake, ForwardKinematicsPutsEveryJointWhereTheStreamHasIt) {
  const auto poses = demoTake();
  ASSERT_GT(poses.size(), 300u);
  Bvh::BvhTake take;
  for (const BodyPose& pose : poses) take.addFrame(pose);
  const BvhFk::File file = writeAndRead(take);
  ASSERT_EQ(file.frames, static_cast<int>(poses.size()));
  ASSERT_EQ(file.joints.size(), 16u);
  const Errors errors = worstErrors(file, poses, 10.0);
  EXPECT_LT(errors.joints, 1.0) << "mm";
  EXPECT_LT(errors.feet, 1.0) << "mm";
}

TEST(BvhTake, BelievableOrientationsGiveTheTwist) {
  // The demo's positions with orientations in the file's own convention
  // (identity in the rest T-pose): each limb bone turned onto its direction,
  // then twisted about it by 20..60 degrees.
  auto poses = demoTake();
  poses.resize(300);
  struct Limb { int joint, child; double rest[3]; };
  const Limb limbs[] = {{Bvh::kShoulderLf, Bvh::kElbowLf, {-1, 0, 0}}, {Bvh::kElbowLf, Bvh::kHandLf, {-1, 0, 0}},
                        {Bvh::kShoulderRt, Bvh::kElbowRt, {1, 0, 0}},  {Bvh::kElbowRt, Bvh::kHandRt, {1, 0, 0}},
                        {Bvh::kHipLf, Bvh::kKneeLf, {0, -1, 0}},       {Bvh::kKneeRt, Bvh::kFootRt, {0, -1, 0}},
                        {Bvh::kNeck, Bvh::kHead, {0, 1, 0}}};
  std::vector<std::vector<Quat>> expected;
  Bvh::BvhTake take;
  for (size_t f = 0; f < poses.size(); ++f) {
    std::vector<Quat> frame;
    for (const Limb& limb : limbs) {
      double d[3];
      const double length = distance(poses[f].position[limb.child], poses[f].position[limb.joint]);
      for (int k = 0; k < 3; ++k) d[k] = (poses[f].position[limb.child][k] - poses[f].position[limb.joint][k]) / length;
      const double twist = (20.0 + 40.0 * std::sin(0.05 * static_cast<double>(f) + limb.joint)) * M_PI / 360.0;
      const Quat q = multiply({std::cos(twist), std::sin(twist) * d[0], std::sin(twist) * d[1], std::sin(twist) * d[2]},
                              turnOnto(limb.rest, d));
      for (int k = 0; k < 4; ++k) poses[f].quaternion[limb.joint][k] = static_cast<float>(q[static_cast<size_t>(k)]);
      frame.push_back(q);
    }
    expected.push_back(frame);
    take.addFrame(poses[f]);
  }
  const BvhFk::File file = writeAndRead(take);
  EXPECT_LT(worstErrors(file, poses, 10.0).joints, 1.0) << "mm";
  double worst = 0;
  for (size_t f = 0; f < poses.size(); ++f) {
    const auto fk = BvhFk::forwardKinematics(file, static_cast<int>(f));
    for (size_t l = 0; l < std::size(limbs); ++l)
      worst = std::max(worst, degreesBetween(fk.rotation[static_cast<size_t>(kBvhOfBody[limbs[l].joint])], matrixOf(expected[f][l])));
  }
  EXPECT_LT(worst, 0.1) << "degrees";
}

TEST(BvhTake, UnbelievableOrientationsStillPutTheJointsInPlace) {
  auto poses = demoTake();
  poses.resize(200);
  // A middleware that gives no orientations (identity), and one that gives
  // garbage (all-zero matrices turn into half a turn about x).
  for (const std::array<float, 4>& q : {std::array<float, 4>{1, 0, 0, 0}, std::array<float, 4>{0, 1, 0, 0}}) {
    Bvh::BvhTake take;
    for (BodyPose pose : poses) {
      for (auto& joint : pose.quaternion) std::copy(q.begin(), q.end(), joint);
      take.addFrame(pose);
    }
    const Errors errors = worstErrors(writeAndRead(take), poses, 10.0);
    EXPECT_LT(errors.joints, 1.0) << "mm, quaternion " << q[0] << q[1];
    EXPECT_LT(errors.feet, 1.0) << "mm, quaternion " << q[0] << q[1];
  }
}

TEST(BvhTake, OffsetsAreTheMedianBoneLengths) {
  auto base = demoTake().front();
  Bvh::BvhTake take;
  // The forearm (elbow to hand) measures 250, 262, 255, 240, 258 mm.
  std::vector<BodyPose> poses;
  for (double length : {250.0, 262.0, 255.0, 240.0, 258.0}) {
    BodyPose pose = base;
    double dir[3], norm = 0;
    for (int k = 0; k < 3; ++k) norm += std::pow(dir[k] = pose.position[Bvh::kHandLf][k] - pose.position[Bvh::kElbowLf][k], 2);
    for (int k = 0; k < 3; ++k)
      pose.position[Bvh::kHandLf][k] = pose.position[Bvh::kElbowLf][k] + static_cast<float>(dir[k] / std::sqrt(norm) * length);
    poses.push_back(pose);
    take.addFrame(pose);
  }
  for (auto [units, perMm] : {std::pair{Bvh::Units::Centimetres, 0.1}, {Bvh::Units::Millimetres, 1.0}, {Bvh::Units::Metres, 0.001}}) {
    const BvhFk::File file = writeAndRead(take, units);
    EXPECT_EQ(file.joints[6].name, "LeftHand");
    EXPECT_NEAR(file.joints[6].offset[0], -255.0 * perMm, 1e-3);
    EXPECT_NEAR(file.joints[6].offset[1], 0.0, 1e-9);
    // Each frame's hand still lies on its forearm's line, at the median length.
    const auto fk = BvhFk::forwardKinematics(file, 3);
    const double shortBy = 255.0 - 240.0;
    double d2 = 0;
    for (int k = 0; k < 3; ++k) d2 += std::pow(fk.position[6][static_cast<size_t>(k)] / perMm - poses[3].position[Bvh::kHandLf][k], 2);
    EXPECT_NEAR(std::sqrt(d2), shortBy, 0.01);
  }
}

TEST(BvhTake, EmptySlotStartsTheTakeLateAndHoldsThePoseInGaps) {
  const auto poses = demoTake();
  const BodyPose empty{};
  BodyPose halfEmpty = poses[100];
  for (auto& c : halfEmpty.position[Bvh::kFootRt]) c = 0;  // one joint at the origin: no one
  Bvh::BvhTake take;
  take.addFrame(empty);
  take.holdFrame();
  EXPECT_EQ(take.frameCount(), 0u) << "nothing before the first person";
  take.addFrame(poses[0]);
  take.addFrame(empty);
  take.addFrame(halfEmpty);
  take.holdFrame();
  take.addFrame(poses[100]);
  EXPECT_EQ(take.frameCount(), 5u);
  EXPECT_EQ(take.heldFrames(), 3u);
  const BvhFk::File file = writeAndRead(take);
  ASSERT_EQ(file.frames, 5);
  EXPECT_NEAR(file.frameTime, 0.0333333, 1e-9);
  for (int f = 1; f <= 3; ++f) EXPECT_EQ(file.motion[static_cast<size_t>(f)], file.motion[0]) << "frame " << f;
  EXPECT_NE(file.motion[4], file.motion[0]);
}

TEST(BvhTake, HeaderNamesAndChannelsAreTheUsualOnes) {
  Bvh::BvhTake take;
  take.addFrame(demoTake().front());
  TestSupport::ScratchDir dir;
  std::string error;
  ASSERT_TRUE(take.write(dir.file("take.bvh"), Bvh::Units::Centimetres, error)) << error;
  const std::string text = dir.read("take.bvh");
  EXPECT_EQ(text.rfind("HIERARCHY\nROOT Hips\n{\n  OFFSET 0.0000 0.0000 0.0000\n"
                       "  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n",
                       0),
            0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("Frames: 1\nFrame Time: 0.0333333\n"), std::string::npos);
  BvhFk::File file;
  ASSERT_TRUE(BvhFk::parse(text, file, error)) << error;
  std::string names, parents;
  for (const auto& j : file.joints) {
    names += j.name + " ";
    parents += (j.parent < 0 ? std::string("-") : file.joints[static_cast<size_t>(j.parent)].name) + " ";
  }
  EXPECT_EQ(names, "Hips Spine Neck Head LeftArm LeftForeArm LeftHand RightArm RightForeArm RightHand "
                   "LeftUpLeg LeftLeg LeftFoot RightUpLeg RightLeg RightFoot ");
  for (int b = 0; b < Bvh::kBodyJoints; ++b)
    EXPECT_STREQ(Bvh::kBodyJointNames[b], Rigstream::kJointNames[static_cast<int>(Rigstream::kBodyJoints[b]) - 1]);
  EXPECT_EQ(parents, "- Hips Spine Neck Spine LeftArm LeftForeArm Spine RightArm RightForeArm Hips LeftUpLeg "
                     "LeftLeg Hips RightUpLeg RightLeg ");

  // Nothing to write, and a file that cannot be made, say so and leave no file.
  Bvh::BvhTake none;
  EXPECT_FALSE(none.write(dir.file("none.bvh"), Bvh::Units::Centimetres, error));
  EXPECT_NE(error.find("nothing written"), std::string::npos) << error;
  EXPECT_FALSE(dir.exists("none.bvh"));
  EXPECT_FALSE(take.write(dir.file("missing/take.bvh"), Bvh::Units::Centimetres, error));
  EXPECT_NE(error.find("missing/take.bvh.part: No such file or directory"), std::string::npos) << error;
}

}  // namespace

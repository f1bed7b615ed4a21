// The scene library on its own: the demo timeline the README promises (who
// is listed and tracked when, with and without the pose), and the
// middleware's refusal of requests for unknown users or out of order.
#include <gtest/gtest.h>

#include <string>

#include "scene.h"

namespace {

// "1T 2-" = user 1 tracked, user 2 listed but not tracked, in list order.
std::string listing(const simsensor::World& w) {
  std::string s;
  for (const auto& u : w.users()) s += (s.empty() ? "" : " ") + std::to_string(u.id) + (u.tracked ? "T" : "-");
  return s;
}

struct DemoCase {
  bool needPose;
  int frame;
  const char* users;
};

TEST(SimScene, DemoTimeline) {
  const DemoCase cases[] = {
      {true, 0, "1-"},           // walks in from the left
      {true, 80, "1-"},          // Psi from frame 69, calibrating
      {true, 81, "1T"},
      {true, 381, "1T 2T"},      // second person tracked
      {true, 470, "1T 2T 3- 4-"},  // four people; the third never holds Psi
      {true, 537, "1T 2T 3- 4T"},
      {true, 660, "2T"},         // first person gone: the second is list position 0
      {true, 880, ""},           // everybody gone ...
      {true, 900, "5-"},         // ... and the loop starts again with new ids
      {true, 981, "5T"},
      {false, 12, "1T"},         // without the pose: tracked 12 frames after entering
      {false, 472, "1T 2T 3T 4T"},
  };
  for (bool needPose : {true, false}) {
    simsensor::WorldConfig config;
    config.scene = "demo";
    config.needPose = needPose;
    simsensor::GroundTruth truth(config);
    for (const DemoCase& c : cases) {
      if (c.needPose != needPose) continue;
      EXPECT_EQ(listing(truth.at(c.frame)), c.users) << "frame " << c.frame << " needPose " << needPose;
    }
  }
}

TEST(SimScene, RequestsNeedAKnownUserInTheRightPhase) {
  simsensor::WorldConfig config;
  config.scene = "standing";
  config.render = false;
  simsensor::World w(config);
  EXPECT_FALSE(w.startPoseDetection(1, "Psi")) << "no user before the first frame";
  w.advance();
  EXPECT_FALSE(w.startPoseDetection(2, "Psi"));
  EXPECT_FALSE(w.startPoseDetection(1, "T-pose"));
  EXPECT_FALSE(w.startTracking(1)) << "tracking before calibration";
  EXPECT_TRUE(w.requestCalibration(1));
  for (int f = 0; f <= simsensor::kCalibrationFrames; ++f) w.advance();
  ASSERT_EQ(w.users()[0].phase, simsensor::UserPhase::Calibrated);
  EXPECT_TRUE(w.startTracking(1));
  EXPECT_FALSE(w.users()[0].tracked) << "tracking starts with the next frame";
  w.advance();
  EXPECT_TRUE(w.users()[0].tracked);
  EXPECT_THROW(simsensor::World(simsensor::WorldConfig{"no-such-scene"}), std::invalid_argument);
}

}  // namespace

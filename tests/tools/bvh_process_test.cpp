// skelcastProbe --bvh against the real skelcastServer on the simulated sensor
// (lockstep demo scene, calibration without the pose): the take it writes, rebuilt by forward kinematics,
// shows the scene's frames one after another; and Blender's own BVH importer
// (where Blender is installed) plays the same motion.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"
#include "server/core/skeleton.h"
#include "tests/support/expected_slots.h"
#include "tests/support/process.h"
#include "tests/tools/bvh_fk.h"
#include "tools/bvh_take.h"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

constexpr int kScenarioFrames = 900;
constexpr int kBvhOfBody[Bvh::kBodyJoints] = {3, 2, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr double kMmPerCm = 10.0;

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Records slot 1 from a fresh server until the take has `frames` frames
// (the probe reports its count once a second); returns the file's text.
std::string recordTake(const ScratchDir& dir, size_t frames, std::string& probeErr) {
  const int port = TestSupport::freeTcpPort();
  dir.write("skelcastServer.ini", "[Setting]\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\nSmoothing=0\n");
  dir.write("skelcastServer.xml", TestSupport::lockstepConfig("demo", false));
  auto server = TestSupport::startServer(dir);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (!server->waitForOutput(address, 20s)) return "";
  // Stopped with Ctrl-C (SIGINT), as a user would.
  ChildProcess probe({TestSupport::binaryDir() + "/skelcastProbe", "--bvh", dir.file("take.bvh"), address}, dir.path());
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  for (size_t recorded = 0; recorded < frames && std::chrono::steady_clock::now() < deadline && probe.running();) {
    std::this_thread::sleep_for(200ms);
    const std::string err = probe.err();
    const size_t at = err.rfind(": recording slot 1: ");
    if (at != std::string::npos) recorded = std::strtoul(err.c_str() + at + 20, nullptr, 10);
  }
  probe.kill(SIGINT);
  auto status = probe.wait(30s);
  probeErr = probe.err();
  EXPECT_TRUE(status.has_value() && *status == 0) << probeErr << "\nserver: " << server->err();
  return dir.read("take.bvh");
}

// Places every frame of the take on a frame of the scene (slot 1's ground
// truth); the body joints but the feet must match within 1 mm, the feet lie
// on the knee-foot line (their distance from the knee changes; a BVH bone
// cannot). Returns the scene frame of each take frame.
std::vector<int> placeOnScene(const BvhFk::File& file) {
  simsensor::WorldConfig config;
  config.scene = "demo";
  config.needPose = false;  // calibrated at once: a short take already holds motion
  const auto expected = TestSupport::expectedSlots(config, kScenarioFrames);
  std::vector<int> placed;
  int f = 0;
  for (int k = 0; k < file.frames; ++k) {
    const auto fk = BvhFk::forwardKinematics(file, k);
    auto matches = [&](int frame) {
      const auto& slot = expected[static_cast<size_t>(frame)][0];
      for (int b = 0; b < Bvh::kBodyJoints; ++b) {
        if (b == Bvh::kFootLf || b == Bvh::kFootRt) continue;
        const float* truth = slot.joints[static_cast<int>(Rigstream::kBodyJoints[b]) - 1].position;
        double d2 = 0;
        for (int c = 0; c < 3; ++c) d2 += std::pow(fk.position[static_cast<size_t>(kBvhOfBody[b])][static_cast<size_t>(c)] * kMmPerCm - truth[c], 2);
        if (d2 > 1.0) return false;
      }
      return true;
    };
    // Each take frame is a later sensor frame than the one before: search on
    // from the next scene frame, since near an eased key two neighbouring
    // scene frames lie within the tolerance of each other.
    if (!placed.empty()) f = placed.back() + 1;
    while (f < kScenarioFrames && !matches(f)) ++f;
    EXPECT_LT(f, kScenarioFrames) << "take frame " << k << " is no frame of the scene from " << (placed.empty() ? 0 : placed.back());
    if (f >= kScenarioFrames) break;
    placed.push_back(f);
  }
  return placed;
}

TEST(BvhProbe, TakeShowsTheSceneFrameByFrame) {
  ScratchDir dir;
  std::string probeErr;
  const std::string text = recordTake(dir, 120, probeErr);
  ASSERT_FALSE(text.empty()) << probeErr;
  EXPECT_NE(probeErr.find("written to " + dir.file("take.bvh")), std::string::npos) << probeErr;
  BvhFk::File file;
  std::string error;
  ASSERT_TRUE(BvhFk::parse(text, file, error)) << error;
  EXPECT_NEAR(file.frameTime, 0.0333333, 1e-9);
  ASSERT_GT(file.frames, 30);
  const auto placed = placeOnScene(file);
  ASSERT_EQ(placed.size(), static_cast<size_t>(file.frames));
  // One frame per new sensor frame: never the same scene frame twice.
  for (size_t k = 1; k < placed.size(); ++k) EXPECT_GT(placed[k], placed[k - 1]) << "take frame " << k;
  std::printf("%d frames, scene frames %d..%d\n", file.frames, placed.front(), placed.back());
}

TEST(BvhBlender, BlenderImportsTheTakeAndPlaysTheSameMotion) {
  const std::string blender = trimmed(TestSupport::runCommand("command -v blender"));
  if (blender.empty()) GTEST_SKIP() << "Blender is not installed";
  ScratchDir dir;
  std::string probeErr;
  const std::string text = recordTake(dir, 120, probeErr);
  ASSERT_FALSE(text.empty()) << probeErr;
  BvhFk::File file;
  std::string error;
  ASSERT_TRUE(BvhFk::parse(text, file, error)) << error;
  const auto placed = placeOnScene(file);
  ASSERT_EQ(placed.size(), static_cast<size_t>(file.frames));

  const std::string command = "'" + blender + "' -b --factory-startup --python '" + TestSupport::sourceDir() +
                              "/tests/tools/blender_import.py' -- '" + dir.file("take.bvh") + "' '" +
                              dir.file("blender.txt") + "' > '" + dir.file("blender.log") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("blender.log");
  std::istringstream in(dir.read("blender.txt"));
  std::string word;
  int frames = 0;
  in >> word >> frames;
  ASSERT_EQ(word, "frames") << dir.read("blender.log");
  EXPECT_EQ(frames, file.frames);

  // Blender's world is z-up: (x, y, z) there is (x, -z, y) in the file.
  simsensor::WorldConfig config;
  config.scene = "demo";
  config.needPose = false;  // calibrated at once: a short take already holds motion
  const auto expected = TestSupport::expectedSlots(config, kScenarioFrames);
  double worstToFile = 0, worstToStream = 0, worstFeet = 0;
  int frame = 0, lines = 0;
  std::string name;
  double bx, by, bz;
  while (in >> frame >> name >> bx >> by >> bz) {
    ++lines;
    ASSERT_LT(frame, file.frames);
    const auto fk = BvhFk::forwardKinematics(file, frame);
    int joint = -1;
    for (size_t j = 0; j < file.joints.size(); ++j)
      if (file.joints[j].name == name) joint = static_cast<int>(j);
    ASSERT_GE(joint, 0) << name;
    const double p[3] = {bx, bz, -by};
    double d2 = 0;
    for (int c = 0; c < 3; ++c) d2 += std::pow((p[c] - fk.position[static_cast<size_t>(joint)][static_cast<size_t>(c)]) * kMmPerCm, 2);
    worstToFile = std::max(worstToFile, std::sqrt(d2));
    for (int b = 0; b < Bvh::kBodyJoints; ++b) {
      if (kBvhOfBody[b] != joint) continue;
      const float* truth = expected[static_cast<size_t>(placed[static_cast<size_t>(frame)])][0]
                               .joints[static_cast<int>(Rigstream::kBodyJoints[b]) - 1].position;
      double t2 = 0;
      for (int c = 0; c < 3; ++c) t2 += std::pow(p[c] * kMmPerCm - truth[c], 2);
      if (b == Bvh::kFootLf || b == Bvh::kFootRt) {
        // Off by exactly the change of the knee-foot distance from the file's bone.
        const float* knee = expected[static_cast<size_t>(placed[static_cast<size_t>(frame)])][0]
                                .joints[static_cast<int>(Rigstream::kBodyJoints[b - 1]) - 1].position;
        const double length = std::sqrt(std::pow(truth[0] - knee[0], 2) + std::pow(truth[1] - knee[1], 2) +
                                        std::pow(truth[2] - knee[2], 2));
        const double bone = std::fabs(file.joints[static_cast<size_t>(joint)].offset[1]) * kMmPerCm;
        worstFeet = std::max(worstFeet, std::fabs(std::sqrt(t2) - std::fabs(length - bone)));
      } else {
        worstToStream = std::max(worstToStream, std::sqrt(t2));
      }
    }
  }
  EXPECT_EQ(lines, file.frames * 16);
  std::printf("Blender: %d frames; worst distance to the file's joints %.3f mm, to the stream %.3f mm "
              "(feet, beyond their bone length change: %.3f mm)\n",
              frames, worstToFile, worstToStream, worstFeet);
  EXPECT_LT(worstToFile, 1.0) << "mm";
  EXPECT_LT(worstToStream, 1.0) << "mm";
  EXPECT_LT(worstFeet, 1.0) << "mm";
}

}  // namespace

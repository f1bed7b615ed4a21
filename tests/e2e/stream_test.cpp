// End to end: the real skelcastServer on the simulated sensor (lockstep),
// read through skelcastProbe as Maya's capture client would read it. Every
// sample must be one frame of the scene's ground truth, in all three user
// slots: positions exactly, orientations as unit quaternions.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/probe_run.h"
#include "tests/support/expected_slots.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using E2e::split;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

constexpr int kScenarioFrames = 3000;  // the demo scene loops every 900 frames
// In the demo scene the first person leaves at frame 660 and the second and
// fourth move down to slots 0 and 1; user 4 (tracked) reaches slot 2 then.
constexpr size_t kSlotChangeDone = 700;
constexpr float kQuaternionTolerance = 2e-5f;

struct Sample {
  float position[3][24][3];
  float quaternion[3][24][4];
};

// Column positions of every channel value, by the probe's header names.
struct Columns {
  int position[3][24][3];
  int quaternion[3][24][4];
};

Columns columnsOf(const std::vector<std::string>& header) {
  std::map<std::string, int> index;
  for (size_t i = 0; i < header.size(); ++i) index[header[i]] = static_cast<int>(i);
  static const char* const suffix[3] = {"", "2", "3"};
  static const char* const pos[3] = {"x", "y", "z"};
  static const char* const ori[4] = {"w", "x", "y", "z"};
  Columns c{};
  for (int s = 0; s < 3; ++s)
    for (int j = 0; j < 24; ++j) {
      std::string base = std::string(Rigstream::kJointNames[j]) + suffix[s];
      for (int k = 0; k < 3; ++k) {
        auto it = index.find(base + "_POS." + pos[k]);
        c.position[s][j][k] = it == index.end() ? -1 : it->second;
      }
      for (int k = 0; k < 4; ++k) {
        auto it = index.find(base + "_ORI." + ori[k]);
        c.quaternion[s][j][k] = it == index.end() ? -1 : it->second;
      }
    }
  return c;
}

bool matches(const Sample& sample, const Rigstream::UserSlots& slots) {
  for (int s = 0; s < 3; ++s)
    for (int j = 0; j < 24; ++j) {
      const Rigstream::JointRecord& record = slots[static_cast<size_t>(s)].joints[j];
      for (int k = 0; k < 3; ++k)
        if (sample.position[s][j][k] != record.position[k]) return false;
      auto q = TestSupport::quaternionOf(record.orientation);
      for (int k = 0; k < 4; ++k)
        if (std::fabs(sample.quaternion[s][j][k] - q[static_cast<size_t>(k)]) > kQuaternionTolerance) return false;
    }
  return true;
}

TEST(EndToEnd, ProbeReadsTheGroundTruthOfAllThreeSlots) {
  ScratchDir dir;
  const int port = TestSupport::freeTcpPort();
  dir.write("skelcastServer.ini", "[Setting]\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\nSmoothing=0\n");
  dir.write("skelcastServer.xml", TestSupport::lockstepConfig("demo", true));
  auto serverProcess = TestSupport::startServer(dir);
  ChildProcess& server = *serverProcess;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(server.waitForOutput(address, 20s)) << server.err();

  simsensor::WorldConfig config;
  config.scene = "demo";
  const auto expected = TestSupport::expectedSlots(config, kScenarioFrames);

  // The probe reads in rounds until the scene has passed the point where the
  // first person leaves and everyone moves down a slot (a slower build, such
  // as the sanitizer one, just takes more rounds).
  size_t frame = 0, samples = 0, withThree = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int round = 0; frame < kSlotChangeDone || withThree == 0; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stopped at frame " << frame;
    const std::string csvName = "stream" + std::to_string(round) + ".csv";
    ASSERT_NO_FATAL_FAILURE(E2e::runProbe(dir, address, 40, 5, csvName, server));

    std::ifstream csv(dir.file(csvName));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    const Columns columns = columnsOf(split(line));
    ASSERT_NE(columns.quaternion[2][23][3], -1) << "FootRt3_ORI missing from the probe's header";
    while (std::getline(csv, line)) {
      auto fields = split(line);
      Sample sample{};
      for (int s = 0; s < 3; ++s)
        for (int j = 0; j < 24; ++j) {
          for (int k = 0; k < 3; ++k) sample.position[s][j][k] = std::stof(fields.at(columns.position[s][j][k]));
          for (int k = 0; k < 4; ++k) sample.quaternion[s][j][k] = std::stof(fields.at(columns.quaternion[s][j][k]));
        }
      // Frames only move forward; find the one this sample shows.
      size_t f = frame;
      while (f < expected.size() && !matches(sample, expected[f])) ++f;
      ASSERT_LT(f, expected.size()) << "sample " << samples << " (" << fields[0] << " s) matches no frame from "
                                    << frame << " on; slot 0 head " << sample.position[0][0][0] << ", "
                                    << sample.position[0][0][1] << ", " << sample.position[0][0][2];
      frame = f;
      ++samples;
      withThree += sample.position[2][0][2] != 0.0f;
    }
  }
  std::printf("%zu samples, last frame %zu\n", samples, frame);
  EXPECT_GT(samples, 100u);
}

}  // namespace

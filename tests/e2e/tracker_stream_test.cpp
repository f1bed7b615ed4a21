// End to end with the open tracking middleware: the real skelcastServer on the
// simulated sensor's depth alone (lockstep, scene "demo"), its people found,
// calibrated and tracked by SkelcastTracker, read through skelcastProbe. The
// probe's stream carries no frame numbers, so each sample is compared with
// the nearest pose of any person in the scene's ground truth: a loose bound
// that catches a broken pipeline (no joints, wrong units or axes, a mirrored
// or collapsed skeleton), not an accuracy figure.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"
#include "server/core/skeleton.h"
#include "tests/e2e/probe_run.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using E2e::split;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

constexpr int kSceneLoopFrames = 900;  // the demo scene repeats every 30 s
// OpenNI ids of the 15 joints the middlewares of this sensor class filled.
constexpr int kMainJoints[] = {1, 2, 3, 6, 7, 9, 12, 13, 15, 17, 18, 20, 21, 22, 24};
constexpr size_t kSamplesWanted = 60;      // samples with slot 0 tracked
constexpr double kMeanErrorBoundMm = 100;  // per sample, mean over the 15 joints, against the nearest true pose

using Pose = std::array<std::array<float, 3>, 15>;

std::string trackerConfig() {
  return "<OpenNI><Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>"
         "<ProductionNodes><Node type=\"Depth\" name=\"Depth1\"><Query><Vendor>Skelcast</Vendor></Query>"
         "<Configuration><MapOutputMode xRes=\"640\" yRes=\"480\" FPS=\"30\"/>"
         "<Property type=\"string\" name=\"Scene\" value=\"demo\"/>"
         "<Property type=\"string\" name=\"Pacing\" value=\"lockstep\"/>"
         "<Property type=\"string\" name=\"Middleware\" value=\"none\"/>"
         "</Configuration></Node>"
         "<Node type=\"User\" name=\"User1\"><Query><Vendor>Skelcast</Vendor><Name>SkelcastTracker</Name></Query>"
         "</Node></ProductionNodes></OpenNI>\n";
}

// Every person's true pose in every frame of one loop of the scene.
std::vector<Pose> truePoses() {
  simsensor::WorldConfig config;
  config.scene = "demo";
  config.render = false;
  simsensor::GroundTruth truth(config);
  std::vector<Pose> poses;
  for (int f = 0; f < kSceneLoopFrames; ++f)
    for (const simsensor::UserState& u : truth.at(f).users()) {
      Pose p;
      for (size_t i = 0; i < p.size(); ++i)
        for (int k = 0; k < 3; ++k) p[i][size_t(k)] = u.truth[size_t(kMainJoints[i] - 1)].position[k];
      poses.push_back(p);
    }
  return poses;
}

double meanError(const Pose& a, const Pose& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::hypot(a[i][0] - b[i][0], a[i][1] - b[i][1], a[i][2] - b[i][2]);
  return sum / double(a.size());
}

TEST(EndToEndTracker, ProbeReadsPlausibleSkeletonsTrackedFromDepthAlone) {
  ScratchDir dir;
  const int port = TestSupport::freeTcpPort();
  dir.write("skelcastServer.ini", "[Setting]\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\nSmoothing=0\n");
  dir.write("skelcastServer.xml", trackerConfig());
  auto serverProcess = TestSupport::startServer(dir);
  ChildProcess& server = *serverProcess;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(server.waitForOutput(address, 20s)) << server.err();
  const std::vector<Pose> truth = truePoses();

  std::vector<double> errors;  // per tracked sample: mean error against the nearest true pose
  std::string worstSample;     // the worst sample beside its nearest true pose
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  for (int round = 0; errors.size() < kSamplesWanted; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "only " << errors.size() << " samples with a tracked user; server: " << server.err();
    const std::string csvName = "stream" + std::to_string(round) + ".csv";
    ASSERT_NO_FATAL_FAILURE(E2e::runProbe(dir, address, 20, 3, csvName, server));

    std::ifstream csv(dir.file(csvName));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    std::map<std::string, size_t> column;
    const auto header = split(line);
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    std::array<std::array<size_t, 3>, 15> at{};
    for (size_t i = 0; i < at.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        const std::string name = std::string(Rigstream::kJointNames[kMainJoints[i] - 1]) + "_POS." + "xyz"[k];
        ASSERT_TRUE(column.count(name)) << name << " missing from the probe's header";
        at[i][size_t(k)] = column[name];
      }
    while (std::getline(csv, line)) {
      const auto fields = split(line);
      Pose seen;
      bool tracked = true;
      for (size_t i = 0; i < seen.size(); ++i) {
        for (int k = 0; k < 3; ++k) seen[i][size_t(k)] = std::stof(fields.at(at[i][size_t(k)]));
        tracked = tracked && seen[i][2] != 0.0f;  // every main joint filled
      }
      if (!tracked) continue;
      double best = std::numeric_limits<double>::max();
      const Pose* nearest = nullptr;
      for (const Pose& p : truth)
        if (meanError(seen, p) < best) {
          best = meanError(seen, p);
          nearest = &p;
        }
      if (errors.empty() || best > *std::max_element(errors.begin(), errors.end())) {
        worstSample.clear();
        for (size_t i = 0; i < seen.size(); ++i)
          worstSample += "joint " + std::to_string(kMainJoints[i]) + ": " + std::to_string(int(seen[i][0])) + " " +
                   std::to_string(int(seen[i][1])) + " " + std::to_string(int(seen[i][2])) + ", truth " +
                   std::to_string(int((*nearest)[i][0])) + " " + std::to_string(int((*nearest)[i][1])) + " " +
                   std::to_string(int((*nearest)[i][2])) + "\n";
      }
      errors.push_back(best);
    }
  }
  size_t within = 0;
  double worst = 0;
  for (double e : errors) {
    within += e < kMeanErrorBoundMm;
    worst = std::max(worst, e);
  }
  std::printf("%zu tracked samples, %zu within %.0f mm of a true pose, worst %.0f mm\n", errors.size(), within,
              kMeanErrorBoundMm, worst);
  EXPECT_GE(within, errors.size() * 9 / 10) << "worst sample (mm):\n" << worstSample;
}

}  // namespace

// The real skelcastServer on the simulated sensor (lockstep demo scene) with
// OSC output on, received by liblo's own oscdump while skelcastProbe reads
// the capture server: every bundle is one frame of the scene's ground truth
// for a tracked slot, the tracked messages follow who holds each slot, and
// where OSC and the capture server show the same frame their values agree.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene.h"
#include "server/core/skeleton.h"
#include "tests/support/expected_slots.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using Rigstream::kBodyJointCount;
using Rigstream::kBodyJoints;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

constexpr int kScenarioFrames = 3000;
// In the demo scene the first person leaves at frame 660: slot 1 then gets
// the next user and slot 3 loses its user (a stop and a start to see).
constexpr int64_t kWantFrame = 720;
constexpr float kPositionTolerance = 1.5e-6f;  // metres: oscdump prints 6 decimals
constexpr float kQuaternionTolerance = 2e-5f;  // against the textbook conversion
constexpr float kSameValueTolerance = 1.5e-6f; // OSC against the capture server

using BodyValues = std::array<float, kBodyJointCount * 7>;  // per joint x, y, z (m), w, x, y, z

struct Bundle {
  int64_t frame = -1;  // ground-truth frame it shows
  BodyValues values{};
};

struct SlotTruth {
  unsigned user = 0;  // tracked user id, 0 = none
  BodyValues values{};
};

// Ground truth per frame and slot: who is tracked there and what OSC must send.
std::vector<std::array<SlotTruth, 3>> truthFrames() {
  simsensor::WorldConfig config;
  config.scene = "demo";
  config.render = false;
  simsensor::GroundTruth truth(config);
  std::vector<std::array<SlotTruth, 3>> frames;
  for (int64_t f = 0; f < kScenarioFrames; ++f) {
    const auto& users = truth.at(f).users();
    std::array<SlotTruth, 3> slots{};
    for (size_t s = 0; s < 3 && s < users.size(); ++s) {
      if (!users[s].tracked) continue;
      slots[s].user = users[s].id;
      for (int j = 0; j < kBodyJointCount; ++j) {
        const simsensor::Joint& joint = users[s].reported[static_cast<size_t>(kBodyJoints[j]) - 1];
        const auto q = TestSupport::quaternionOf(joint.orientation);
        for (int k = 0; k < 3; ++k) slots[s].values[static_cast<size_t>(7 * j + k)] = joint.position[k] / 1000.0f;
        for (int k = 0; k < 4; ++k) slots[s].values[static_cast<size_t>(7 * j + 3 + k)] = q[static_cast<size_t>(k)];
      }
    }
    frames.push_back(slots);
  }
  return frames;
}

bool near(const BodyValues& a, const BodyValues& b, float positionTolerance, float quaternionTolerance) {
  for (size_t i = 0; i < a.size(); ++i)
    if (std::fabs(a[i] - b[i]) > (i % 7 < 3 ? positionTolerance : quaternionTolerance)) return false;
  return true;
}

// A UDP port on 127.0.0.1 that nothing uses right now.
int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// True once something holds the UDP port (oscdump has bound it).
bool udpPortTaken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return taken;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> fields;
  std::stringstream in(text);
  for (std::string field; std::getline(in, field, by);)
    if (!field.empty()) fields.push_back(field);
  return fields;
}

TEST(OscStream, OscdumpSeesTheFramesTheCaptureServerServes) {
  std::string oscdumpPath = TestSupport::runCommand("command -v oscdump");
  while (!oscdumpPath.empty() && std::isspace(static_cast<unsigned char>(oscdumpPath.back()))) oscdumpPath.pop_back();
  if (oscdumpPath.empty()) GTEST_SKIP() << "oscdump (liblo-tools) not installed";
  ScratchDir dir;
  const int tcpPort = TestSupport::freeTcpPort();
  const int udpPort = freeUdpPort();
  ChildProcess oscdump({oscdumpPath, "-L", std::to_string(udpPort)}, dir.path());
  for (int i = 0; i < 200 && !udpPortTaken(udpPort); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(udpPortTaken(udpPort)) << "oscdump did not start: " << oscdump.err();

  dir.write("skelcastServer.ini", "[Setting]\nHost=127.0.0.1\nPort=" + std::to_string(tcpPort) +
                                      "\nSmoothing=0\nOscTarget=127.0.0.1:" + std::to_string(udpPort) + "\nOscRate=0\n");
  dir.write("skelcastServer.xml", TestSupport::lockstepConfig("demo", true));
  auto server = TestSupport::startServer(dir);
  const std::string address = "127.0.0.1:" + std::to_string(tcpPort);
  ASSERT_TRUE(server->waitForOutput(address, 20s)) << server->err();
  EXPECT_NE(server->out().find("OSC to 127.0.0.1:" + std::to_string(udpPort)), std::string::npos);

  const auto truth = truthFrames();
  simsensor::WorldConfig config;
  config.scene = "demo";
  const auto expectedSlots = TestSupport::expectedSlots(config, kScenarioFrames);

  // The probe reads in rounds until the scene is past the slot change (a
  // slower build just takes more rounds); each sample is placed on its frame.
  std::vector<std::pair<int64_t, std::array<BodyValues, 3>>> probeSamples;
  int64_t probeFrame = 0;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  for (int round = 0; probeFrame < kWantFrame; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "probe stopped at frame " << probeFrame;
    const std::string csvName = "probe" + std::to_string(round) + ".csv";
    ChildProcess probe({TestSupport::binaryDir() + "/skelcastProbe", "--quiet", "--rate", "40", "--duration", "4",
                        "--csv", dir.file(csvName), address},
                       dir.path());
    auto status = probe.wait(60s);
    ASSERT_TRUE(status.has_value() && *status == 0) << probe.err() << "\nserver: " << server->err();
    std::ifstream csv(dir.file(csvName));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    std::map<std::string, size_t> column;
    const auto header = split(line, ',');
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    while (std::getline(csv, line)) {
      const auto fields = split(line, ',');
      auto value = [&](const std::string& name) { return std::stof(fields.at(column.at(name))); };
      Rigstream::UserSlots slots{};
      static const char* const suffix[3] = {"", "2", "3"};
      for (int s = 0; s < 3; ++s)
        for (int j = 0; j < Rigstream::kJointCount; ++j) {
          const std::string base = std::string(Rigstream::kJointNames[j]) + suffix[s];
          for (int k = 0; k < 3; ++k)
            slots[static_cast<size_t>(s)].joints[j].position[k] = value(base + "_POS." + "xyz"[k]);
        }
      int64_t f = probeFrame;
      auto samePositions = [&](int64_t frame) {
        for (int s = 0; s < 3; ++s)
          for (int j = 0; j < Rigstream::kJointCount; ++j)
            for (int k = 0; k < 3; ++k)
              if (slots[static_cast<size_t>(s)].joints[j].position[k] !=
                  expectedSlots[static_cast<size_t>(frame)][static_cast<size_t>(s)].joints[j].position[k])
                return false;
        return true;
      };
      while (f < kScenarioFrames && !samePositions(f)) ++f;
      ASSERT_LT(f, kScenarioFrames) << "probe sample matches no frame from " << probeFrame;
      probeFrame = f;
      std::array<BodyValues, 3> body{};
      for (int s = 0; s < 3; ++s)
        for (int j = 0; j < kBodyJointCount; ++j) {
          const std::string base = std::string(Rigstream::kJointNames[static_cast<int>(kBodyJoints[j]) - 1]) + suffix[s];
          for (int k = 0; k < 3; ++k)
            body[static_cast<size_t>(s)][static_cast<size_t>(7 * j + k)] = value(base + "_POS." + "xyz"[k]) / 1000.0f;
          for (int k = 0; k < 4; ++k)
            body[static_cast<size_t>(s)][static_cast<size_t>(7 * j + 3 + k)] = value(base + "_ORI." + "wxyz"[k]);
        }
      probeSamples.emplace_back(f, body);
    }
  }
  server->kill(SIGTERM);
  server->wait(20s);
  std::this_thread::sleep_for(300ms);
  oscdump.kill(SIGTERM);
  oscdump.wait(10s);

  // oscdump prints one line per message: time tag, address, type tags, values.
  std::vector<Bundle> bundles[3];
  std::vector<std::pair<int64_t, int>> trackedSeen[3];  // (frame of the next bundle, value)
  int64_t frameOf[3] = {0, 0, 0};
  int jointInBundle[3] = {0, 0, 0};
  BodyValues current[3]{};
  std::istringstream lines(oscdump.out());
  size_t messages = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto fields = split(line, ' ');
    ASSERT_GE(fields.size(), 3u) << line;
    const auto path = split(fields[1], '/');
    ASSERT_EQ(path.size(), 4u) << line;
    ASSERT_EQ(path[0], "skelcast");
    ASSERT_EQ(path[1], "user");
    const int slot = std::stoi(path[2]) - 1;
    ASSERT_TRUE(slot >= 0 && slot < 3) << line;
    ++messages;
    if (path[3] == "tracked") {
      ASSERT_EQ(fields[2], "i") << line;
      ASSERT_EQ(jointInBundle[slot], 0) << "tracked inside a joint group: " << line;
      trackedSeen[slot].emplace_back(frameOf[slot], std::stoi(fields.at(3)));
      continue;
    }
    const int j = jointInBundle[slot];
    ASSERT_EQ(path[3], Rigstream::kJointNames[static_cast<int>(kBodyJoints[j]) - 1]) << line;
    ASSERT_EQ(fields[2], "fffffff") << line;
    ASSERT_EQ(fields.size(), 10u) << line;
    for (int k = 0; k < 7; ++k) current[slot][static_cast<size_t>(7 * j + k)] = std::stof(fields[3 + static_cast<size_t>(k)]);
    if (++jointInBundle[slot] < kBodyJointCount) continue;
    jointInBundle[slot] = 0;
    // A whole body: which frame of the scene is it? Frames only move forward.
    int64_t f = frameOf[slot];
    while (f < kScenarioFrames &&
           !(truth[static_cast<size_t>(f)][static_cast<size_t>(slot)].user != 0 &&
             near(current[slot], truth[static_cast<size_t>(f)][static_cast<size_t>(slot)].values, kPositionTolerance,
                  kQuaternionTolerance)))
      ++f;
    ASSERT_LT(f, kScenarioFrames) << "slot " << slot + 1 << " bundle " << bundles[slot].size()
                                  << " matches no tracked frame from " << frameOf[slot];
    if (!trackedSeen[slot].empty() && trackedSeen[slot].back().first == frameOf[slot] && trackedSeen[slot].back().second == 1)
      trackedSeen[slot].back().first = f;  // announced together with this bundle
    frameOf[slot] = f;
    bundles[slot].push_back({f, current[slot]});
  }
  std::printf("%zu OSC messages; bundles per slot %zu %zu %zu; last frames %lld %lld %lld; probe frame %lld\n", messages,
              bundles[0].size(), bundles[1].size(), bundles[2].size(), (long long)frameOf[0], (long long)frameOf[1],
              (long long)frameOf[2], (long long)probeFrame);
  ASSERT_GT(bundles[0].back().frame, kWantFrame - 40);

  // Tracked messages: exactly the changes of who the slot holds. The server ran
  // at least to the last frame OSC or the probe showed (the probe's last frame
  // may be published a moment before its OSC is sent), and may have run a few
  // frames further before it was stopped, announcing changes no bundle shows.
  const int64_t reached = std::max({frameOf[0], frameOf[1], frameOf[2], probeFrame - 5});
  for (int s = 0; s < 3; ++s) {
    std::vector<int> expected, seen;
    size_t expectedByReached = 0;
    unsigned previous = 0;
    for (int64_t f = 0; f < kScenarioFrames; ++f) {
      const unsigned user = truth[static_cast<size_t>(f)][static_cast<size_t>(s)].user;
      if (user != previous) expected.push_back(user != 0 ? 1 : 0);
      previous = user;
      if (f == reached) expectedByReached = expected.size();
    }
    for (const auto& t : trackedSeen[s]) seen.push_back(t.second);
    ASSERT_GE(seen.size(), expectedByReached) << "slot " << s + 1;
    ASSERT_LE(seen.size(), expected.size()) << "slot " << s + 1;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin())) << "slot " << s + 1;
  }
  EXPECT_FALSE(trackedSeen[2].empty() || trackedSeen[2].back().second != 0) << "slot 3 should have lost its user";

  // Where OSC and the capture server show the same frame, the values agree.
  size_t compared = 0;
  for (const auto& [frame, body] : probeSamples)
    for (int s = 0; s < 3; ++s) {
      if (truth[static_cast<size_t>(frame)][static_cast<size_t>(s)].user == 0) continue;
      for (const Bundle& b : bundles[s])
        if (b.frame == frame) {
          EXPECT_TRUE(near(b.values, body[static_cast<size_t>(s)], kSameValueTolerance, kSameValueTolerance))
              << "slot " << s + 1 << " frame " << frame;
          ++compared;
          break;
        }
    }
  std::printf("%zu probe samples, %zu slot values compared with OSC\n", probeSamples.size(), compared);
  EXPECT_GT(compared, 50u);
}

}  // namespace

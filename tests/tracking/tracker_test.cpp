// The tracker on real OpenNI with the simulated sensor (lockstep): start-up
// with and without the pose step, calibration retries, the per-frame copy of
// the first three users compared frame by frame with the ground truth, and
// the smoothing from the settings. Each test runs in its own process, since
// the manager and OpenNI's context live once per process.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/manager.h"
#include "server/core/startup_error.h"
#include "server/tracking/startup_diagnosis.h"
#include "tests/support/expected_slots.h"
#include "tests/support/process.h"

using Rigstream::C_RigstreamManager;

namespace {

struct Scenario {
  const char* name;
  const char* scene;
  bool needPose;
  float smoothing;
  int frames;
  int minFramesWithSlot0;  // how many frames must show a tracked user in slot 0
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class TrackerFrames : public testing::TestWithParam<Scenario> {};

std::string describe(const Rigstream::UserSlots& slots, int slot) {
  const auto& p = slots[static_cast<size_t>(slot)].joints[0].position;
  return "head (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

TEST_P(TrackerFrames, SlotsFollowTheGroundTruthFrameByFrame) {
  const Scenario& s = GetParam();
  TestSupport::ScratchDir dir;
  dir.write("sim.xml", TestSupport::lockstepConfig(s.scene, s.needPose));

  C_RigstreamManager& manager = C_RigstreamManager::instance();
  manager.settings.smoothing = s.smoothing;
  manager.tracker.configPath = dir.file("sim.xml");
  manager.tracker.init();
  ASSERT_TRUE(manager.tracker.ready);
  EXPECT_EQ(manager.tracker.needPose, s.needPose);
  if (s.needPose) {
    EXPECT_STREQ(manager.tracker.calibrationPose, "Psi");
    EXPECT_NE(manager.tracker.poseCallbacks, nullptr);
  } else {
    EXPECT_EQ(manager.tracker.poseCallbacks, nullptr);
  }

  simsensor::WorldConfig config;
  config.scene = s.scene;
  config.needPose = s.needPose;
  config.smoothing = s.smoothing;
  const auto expected = TestSupport::expectedSlots(config, s.frames);
  Rigstream::UserSlots now{};
  int framesWithThreeFilled = 0, framesWithSlot0 = 0;
  for (int f = 0; f < s.frames; ++f) {
    manager.updateFrame();
    manager.copyUsers(now);
    const auto& want = expected[static_cast<size_t>(f)];
    for (int slot = 0; slot < Rigstream::kUserSlots; ++slot) {
      ASSERT_EQ(std::memcmp(&now[slot], &want[slot], sizeof now[slot]), 0)
          << "frame " << f << " slot " << slot << ": have " << describe(now, slot) << ", want " << describe(want, slot);
    }
    framesWithThreeFilled += want[2].joints[0].position[2] != 0.0f;
    framesWithSlot0 += want[0].joints[0].position[2] != 0.0f;
  }
  // Guards against a scenario that compares zeros with zeros.
  EXPECT_GE(framesWithSlot0, s.minFramesWithSlot0);
  if (std::string(s.scene) == "four") {
    EXPECT_GT(framesWithThreeFilled, 0);
  }
}

// standing: one person; two: the first leaves and the second moves down to
// slot 0 while slot 1 keeps its last values, a newcomer not yet tracked reads
// zeros; four: only the first three of four are copied; failcal: calibration
// fails three times and is retried; nopsi: a detected user who never holds
// the pose occupies slot 0 with zeros.
INSTANTIATE_TEST_SUITE_P(Scenes, TrackerFrames,
                         testing::Values(Scenario{"standing_pose", "standing", true, 0.0f, 40, 27},
                                         Scenario{"standing_nopose", "standing", false, 0.0f, 40, 28},
                                         Scenario{"two_leave", "two", true, 0.0f, 230, 200},
                                         Scenario{"four_people", "four", true, 0.0f, 60, 30},
                                         Scenario{"failcal_pose", "failcal", true, 0.0f, 70, 21},
                                         Scenario{"failcal_nopose", "failcal", false, 0.0f, 70, 25},
                                         Scenario{"never_posed", "nopsi", true, 0.0f, 60, 0},
                                         Scenario{"smoothing_half", "two", true, 0.5f, 230, 200}),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(TrackerStartup, NotReadyMeansNoOpenNiAndZeroSlots) {
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  ASSERT_FALSE(manager.tracker.ready);
  manager.updateFrame();  // must return at once, OpenNI untouched
  Rigstream::UserSlots now{}, zero{};
  manager.copyUsers(now);
  EXPECT_EQ(std::memcmp(&now, &zero, sizeof now), 0);
}

// skelcastServer on a recording (the configuration skelcastSimRecord writes
// beside it): the depth node is the recording's, played in a loop. A
// recording carries depth only, so the user generator must come from a
// middleware that works on any depth: the scripted one never offers itself,
// and without another middleware in the module list start-up stops there.
TEST(TrackerStartup, RunsOnARecordingOfDepthOnly) {
  TestSupport::ScratchDir dir;
  constexpr int kFrames = 6;
  TestSupport::ChildProcess recorder({TestSupport::binaryDir() + "/skelcastSimRecord", "standing", "take", "--frames",
                                      std::to_string(kFrames), "--noise", "none"},
                                     dir.path(), {"OPEN_NI_INSTALL_PATH=" + TestSupport::openNiRoot()});
  const auto status = recorder.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value() && *status == 0) << recorder.err();

  C_RigstreamManager& manager = C_RigstreamManager::instance();
  manager.tracker.configPath = dir.file("take/skelcastServer.xml");
  try {
    manager.tracker.init();
    EXPECT_TRUE(manager.tracker.ready);
    const XnProductionNodeDescription* d =
        xnNodeInfoGetDescription(xnGetNodeInfo(manager.tracker.userGenerator.GetHandle()));
    EXPECT_STRNE(d->strName, "SimulatedUsers");
  } catch (const Rigstream::StartupError& error) {
    EXPECT_STREQ(error.what(), "create handGenerator");
  }
  ASSERT_TRUE(manager.tracker.contextOpen);
  xn::DepthGenerator& depth = manager.tracker.depthGenerator;
  ASSERT_TRUE(depth.IsValid());
  EXPECT_NE(std::string(xnNodeInfoGetDescription(depth.GetInfo())->strVendor), "Skelcast")
      << "the recording's depth node, not a simulated one";
  // The take loops: more updates than frames, ids wrap back to 1. The first
  // frame of "standing" shows the person's torso in the middle of the image.
  depth.StartGenerating();
  std::vector<XnUInt32> ids;
  for (int i = 0; i < kFrames + 3; ++i) {
    ASSERT_EQ(xnWaitOneUpdateAll(manager.tracker.context, depth.GetHandle()), XN_STATUS_OK);
    ids.push_back(depth.GetFrameID());
  }
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), XnUInt32(kFrames));
  EXPECT_LT(ids.back(), XnUInt32(kFrames)) << "playback repeats";
  EXPECT_GT(depth.GetDepthMap()[240 * 640 + 320], 0);
  EXPECT_LT(depth.GetDepthMap()[240 * 640 + 320], 2600);
}

// The real camera's configuration on a machine without a camera (whether or
// not Debian's sensor driver is installed): a start-up error, not a hang.
TEST(TrackerStartup, CameraConfigurationWithoutACameraIsAStartupError) {
  setenv("OPEN_NI_INSTALL_PATH", SKELCAST_OPENNI_CAMERA_ROOT, 1);
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  manager.tracker.configPath = SKELCAST_CAMERA_XML;
  try {
    manager.tracker.init();
    FAIL() << "init succeeded: is a depth camera plugged in?";
  } catch (const Rigstream::StartupError& error) {
    EXPECT_EQ(error.summary(), "Load XML file");
    EXPECT_NE(std::string(error.what()).find(Rigstream::kDepthCameraHint), std::string::npos) << error.what();
  }
  EXPECT_FALSE(manager.tracker.ready);
}

// One configuration per start-up failure: the configuration file missing,
// broken or naming what is not there, and the simulated sensor's broken
// set-ups. Each error keeps its one-line summary first; the lines after it
// name the file and OpenNI's reason, and a hint where the cause is known.
constexpr const char* kNoFile = "(none)";

// The simulated sensor's configuration with extra depth-node properties.
std::string simConfig(const std::string& properties) {
  std::string xml = TestSupport::lockstepConfig("standing", true, -1, properties);
  // Loading the file would start generation itself; leave that to the tracker.
  xml.replace(xml.find("<ProductionNodes>"), 17, "<ProductionNodes startGenerating=\"false\">");
  return xml;
}

struct BrokenSetup {
  const char* name;
  std::string xml;                     // the whole configuration file, or kNoFile
  const char* summary;                 // the first line
  std::vector<std::string> lines;      // lines that follow, in this order; {config} and {dir} stand for paths
  const char* hint = nullptr;          // the last lines, if any
  // OpenNI's module list without the tracking middleware, whose user
  // generator would otherwise take any depth node.
  bool simulatedSensorOnly = false;
  const char* environment = nullptr;  // NAME=value for the simulated sensor
};
void PrintTo(const BrokenSetup& b, std::ostream* os) { *os << b.name; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string withPaths(std::string text, const TestSupport::ScratchDir& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{config}", dir.file("sim.xml")}, {"{dir}", dir.path()}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

class TrackerStartupFailure : public testing::TestWithParam<BrokenSetup> {};

TEST_P(TrackerStartupFailure, NamesTheCause) {
  const BrokenSetup& b = GetParam();
  TestSupport::ScratchDir dir;
  if (b.xml != kNoFile) dir.write("sim.xml", withPaths(b.xml, dir));
  if (b.simulatedSensorOnly) setenv("OPEN_NI_INSTALL_PATH", SKELCAST_OPENNI_SIM_ONLY_ROOT, 1);
  if (b.environment != nullptr) putenv(const_cast<char*>(b.environment));
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  manager.tracker.configPath = dir.file("sim.xml");
  try {
    manager.tracker.init();
    FAIL() << "init succeeded";
  } catch (const Rigstream::StartupError& error) {
    std::vector<std::string> want{b.summary};
    for (const std::string& line : b.lines) want.push_back(withPaths(line, dir));
    if (b.hint != nullptr)
      for (const std::string& line : splitLines(b.hint)) want.push_back(line);
    EXPECT_EQ(splitLines(error.what()), want) << error.what();
    EXPECT_EQ(error.summary(), b.summary);
  }
  EXPECT_FALSE(manager.tracker.ready);
}

const std::string kUserNode = "<Node type=\"User\"><Query><Vendor>Skelcast</Vendor></Query></Node>";

INSTANTIATE_TEST_SUITE_P(
    Broken, TrackerStartupFailure,
    testing::Values(
        BrokenSetup{"no_configuration_file", kNoFile, "Load XML file",
                    {"{config}: No such file or directory", "OpenNI: File not found! (XN_STATUS_OS_FILE_NOT_FOUND)"}},
        BrokenSetup{"not_xml", "Scene=demo\n", "Load XML file",
                    {"{config}: not valid XML (Error document empty.)",
                     "OpenNI: The file is corrupted! (XN_STATUS_CORRUPT_FILE)"}},
        BrokenSetup{"broken_xml", "<OpenNI>\n<ProductionNodes>\n<Node type=\"Depth\">\n</OpenNI>\n", "Load XML file",
                    {"{config}: not valid XML (line 4, column 1: Error reading end tag.)",
                     "OpenNI: The file is corrupted! (XN_STATUS_CORRUPT_FILE)"}},
        BrokenSetup{"empty_file", "", "Load XML file",
                    {"{config}: the file is empty", "OpenNI: The file is corrupted! (XN_STATUS_CORRUPT_FILE)"}},
        BrokenSetup{"missing_recording",
                    "<OpenNI><ProductionNodes><Recording file=\"{dir}/take.oni\"/></ProductionNodes></OpenNI>\n",
                    "Load XML file",
                    {"{config}: its <Recording> file {dir}/take.oni: No such file or directory",
                     "OpenNI: Failed to open the file! (XN_STATUS_OS_FILE_OPEN_FAILED)"}},
        // A real camera's configuration where no module offers its depth node.
        BrokenSetup{"no_camera",
                    "<OpenNI><ProductionNodes><Node type=\"Depth\"><Query><Vendor>PrimeSense</Vendor></Query></Node>" +
                        kUserNode + "</ProductionNodes></OpenNI>\n",
                    "Load XML file",
                    {"{config}: its Depth node (vendor PrimeSense) could not be created",
                     "OpenNI: Can't create any node of the requested type! (XN_STATUS_NO_NODE_PRESENT)"},
                    Rigstream::kDepthCameraHint},
        // The driver is there but says why it offers no node: each node OpenNI tried is named.
        BrokenSetup{"camera_unplugged", simConfig(""), "Load XML file",
                    {"{config}: its Depth node (vendor Skelcast) could not be created",
                     "OpenNI: Can't create any node of the requested type! (XN_STATUS_NO_NODE_PRESENT)",
                     "OpenNI tried Depth node Skelcast/SimulatedDepth 1.0.0.0: The device is not connected! "
                     "(XN_STATUS_DEVICE_NOT_CONNECTED)"},
                    Rigstream::kDepthCameraHint, false, "SKELCAST_SIM_UNPLUGGED=1"},
        BrokenSetup{"no_middleware",
                    "<OpenNI><ProductionNodes><Node type=\"Depth\"><Query><Vendor>Skelcast</Vendor></Query></Node>"
                    "<Node type=\"User\"><Query><Vendor>NoSuchVendor</Vendor></Query></Node>"
                    "</ProductionNodes></OpenNI>\n",
                    "Load XML file",
                    {"{config}: its User node (vendor NoSuchVendor) could not be created",
                     "OpenNI: Can't create any node of the requested type! (XN_STATUS_NO_NODE_PRESENT)"},
                    Rigstream::kSkeletonMiddlewareHint},
        BrokenSetup{"no_depth_node", "<OpenNI><ProductionNodes></ProductionNodes></OpenNI>\n", "Depth Generator",
                    {"{config}: OpenNI made no depth node from it (a <Node type=\"Depth\"> is needed)",
                     "OpenNI: No match found (XN_STATUS_NO_MATCH)"},
                    Rigstream::kDepthCameraHint},
        BrokenSetup{"no_user_generator", simConfig("<Property type=\"string\" name=\"Middleware\" value=\"none\"/>"),
                    "create handGenerator",
                    {"{config}: OpenNI could not create a user node for its depth node",
                     "OpenNI: Can't create any node of the requested type! (XN_STATUS_NO_NODE_PRESENT)"},
                    Rigstream::kSkeletonMiddlewareHint, true},
        BrokenSetup{"no_skeleton", simConfig("<Property type=\"string\" name=\"Middleware\" value=\"noskeleton\"/>"),
                    "The user generator has no skeleton capability (User::Skeleton).",
                    {"{config}: OpenNI chose the User node Skelcast/SimulatedUsers 1.0.0.0"}},
        BrokenSetup{"no_pose_detection",
                    simConfig("<Property type=\"string\" name=\"Middleware\" value=\"noposedetection\"/>"),
                    "The skeleton middleware needs a calibration pose, but the user generator has no pose "
                    "detection capability (User::PoseDetection).",
                    {"{config}: OpenNI chose the User node Skelcast/SimulatedUsers 1.0.0.0"}},
        BrokenSetup{"generation_fails", simConfig("<Property type=\"int\" name=\"FailStartGenerating\" value=\"1\"/>"),
                    "OpenNI could not start generating depth and user data.",
                    {"{config}: its nodes were created, but could not start generating",
                     "OpenNI: The device is not connected! (XN_STATUS_DEVICE_NOT_CONNECTED)"}}),
    [](const testing::TestParamInfo<BrokenSetup>& info) { return std::string(info.param.name); });

}  // namespace

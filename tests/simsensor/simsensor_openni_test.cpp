// The simulated sensor through real OpenNI (xnInitFromXmlFile with a
// lockstep XML, the module found through the project-local modules.xml):
// depth node geometry, users in arrival order, pose detection, calibration with
// scripted failures on both start-up paths, joints equal to the scene's ground
// truth, smoothing, label map against depth, and the projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "openni_session.h"
#include "scene.h"

namespace {

using simsensor::Event;
using simtest::SeenEvent;
using simtest::Session;
using simtest::SessionOptions;

TEST(SimSensorOpenNI, DepthNodeHasKinectGeometryAndFirstUpdateIsFrameZero) {
  Session s(SessionOptions{"empty"});
  ASSERT_EQ(s.error, "");

  XnMapOutputMode mode;
  ASSERT_EQ(xnGetMapOutputMode(s.depth, &mode), XN_STATUS_OK);
  EXPECT_EQ(mode.nXRes, 640u);
  EXPECT_EQ(mode.nYRes, 480u);
  EXPECT_EQ(mode.nFPS, 30u);
  XnFieldOfView fov;
  ASSERT_EQ(xnGetDepthFieldOfView(s.depth, &fov), XN_STATUS_OK);
  EXPECT_EQ(fov.fHFOV, 1.0144686707507438);
  EXPECT_EQ(fov.fVFOV, 0.78980943449644714);
  EXPECT_EQ(xnIsCapabilitySupported(s.user, XN_CAPABILITY_SKELETON), TRUE);
  EXPECT_EQ(xnIsCapabilitySupported(s.user, XN_CAPABILITY_POSE_DETECTION), TRUE);
  EXPECT_STREQ(s.pose, "Psi");

  ASSERT_EQ(s.update(), XN_STATUS_OK);
  EXPECT_EQ(s.depthFrameId(), 1u) << "first update delivers scene frame 0 (OpenNI frame id 1)";
  XnUInt64 frame = 99;
  ASSERT_EQ(xnGetIntProperty(s.user, "Frame", &frame), XN_STATUS_OK);
  EXPECT_EQ(frame, 0u);

  // The empty room: the back wall at the top of the image, the floor nearer at the bottom.
  const XnDepthPixel* d = xnGetDepthMap(s.depth);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[0], 4000);
  EXPECT_EQ(d[640 * 240 + 320], 4000);
  EXPECT_LT(d[640 * 479 + 320], 2500);
  EXPECT_GT(d[640 * 479 + 320], 1000);
  EXPECT_EQ(xnGetNumberOfUsers(s.user), 0);
}

// Every frame through OpenNI equals the ground truth: depth and label maps
// pixel for pixel, the user list (arrival order), who is tracked, the joints
// of tracked users bit for bit, the callbacks raised, and untracked users'
// joint queries fail without touching the output.
struct TimelineCase {
  const char* name;
  SessionOptions options;
  int frames;
  XnUserID firstUser;
  int firstTrackedFrame;       // of firstUser; -1 = never
  int failedCalibrations;      // of firstUser, within the frames
  int maxUsers;                // most users listed at once
  std::vector<XnUserID> lastUsers;  // OpenNI's list at the last frame
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class Timeline : public testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, MatchesGroundTruthFrameByFrame) {
  const TimelineCase& c = GetParam();
  Session s(c.options);
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.needPose, c.options.needPose);

  simsensor::WorldConfig config;
  config.scene = c.options.scene;
  config.needPose = c.options.needPose;
  config.calibrationFailures = c.options.calibrationFailures;
  config.smoothing = c.options.smoothing;
  simsensor::parseNoise(c.options.noise.c_str(), &config.noise);
  config.seed = c.options.seed;
  config.mirrored = c.options.mirror != 0;
  simsensor::GroundTruth truth(config, /*render=*/true);
  XnSceneMetaData* labelMeta = xnAllocateSceneMetaData();

  int firstTracked = -1, failures = 0;
  size_t maxUsers = 0;
  for (int f = 0; f < c.frames; ++f) {
    ASSERT_EQ(s.update(), XN_STATUS_OK) << "frame " << f;
    const simsensor::World& w = truth.at(f);
    ASSERT_EQ(s.depthFrameId(), XnUInt32(f + 1));
    // Depth and labels are those of the same frame, pixel for pixel.
    const size_t pixels = size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight;
    ASSERT_EQ(memcmp(xnGetDepthMap(s.depth), w.depthMap(), pixels * sizeof(XnDepthPixel)), 0) << "depth, frame " << f;
    ASSERT_EQ(xnGetUserPixels(s.user, 0, labelMeta), XN_STATUS_OK);
    ASSERT_EQ(labelMeta->pMap->pOutput->nFrameID, XnUInt32(f + 1));
    ASSERT_EQ(memcmp(labelMeta->pData, w.labelMap(), pixels * sizeof(XnLabel)), 0) << "labels, frame " << f;

    std::vector<SeenEvent> expected;
    for (const Event& e : w.events())
      if (e.kind != Event::OutOfPose) expected.push_back({e.kind, e.user, e.success});
    ASSERT_EQ(s.events, expected) << "callbacks at frame " << f;

    const std::vector<XnUserID> ids = s.users();
    ASSERT_EQ(ids.size(), w.users().size()) << "frame " << f;
    ASSERT_EQ(xnGetNumberOfUsers(s.user), ids.size());
    maxUsers = std::max(maxUsers, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const simsensor::UserState& u = w.users()[i];
      ASSERT_EQ(ids[i], u.id) << "frame " << f << " list position " << i;
      ASSERT_EQ(xnIsSkeletonTracking(s.user, ids[i]) != FALSE, u.tracked) << "frame " << f << " user " << u.id;
      for (int j = 1; j <= simsensor::kJointCount; ++j) {
        XnSkeletonJointTransformation t;
        memset(&t, 0x5a, sizeof t);
        const XnStatus rc = xnGetSkeletonJoint(s.user, ids[i], XnSkeletonJoint(j), &t);
        if (!u.tracked) {
          ASSERT_NE(rc, XN_STATUS_OK);
          unsigned char untouched[sizeof t];
          memset(untouched, 0x5a, sizeof t);
          ASSERT_EQ(memcmp(&t, untouched, sizeof t), 0) << "untracked query wrote its output";
          continue;
        }
        ASSERT_EQ(rc, XN_STATUS_OK);
        const simsensor::Joint& g = u.reported[j - 1];
        ASSERT_EQ(t.position.position.X, g.position[0]) << "frame " << f << " joint " << j;
        ASSERT_EQ(t.position.position.Y, g.position[1]);
        ASSERT_EQ(t.position.position.Z, g.position[2]);
        for (int k = 0; k < 9; ++k) ASSERT_EQ(t.orientation.orientation.elements[k], g.orientation[k]);
        if (c.options.smoothing == 0.0f) {
          for (int k = 0; k < 3; ++k) ASSERT_EQ(g.position[k], u.truth[j - 1].position[k]);
        }
      }
      if (u.id == c.firstUser && u.tracked && firstTracked < 0) firstTracked = f;
    }
    for (const SeenEvent& e : s.events)
      if (e.kind == Event::CalibrationEnd && !e.success && e.user == c.firstUser) ++failures;
  }
  xnFreeSceneMetaData(labelMeta);
  EXPECT_EQ(firstTracked, c.firstTrackedFrame);
  EXPECT_EQ(failures, c.failedCalibrations);
  EXPECT_EQ(int(maxUsers), c.maxUsers);
  EXPECT_EQ(s.users(), c.lastUsers);
}

// Frame numbers here are the documented timeline (see simsensor/README.md):
// new user at its entry frame, pose seen one frame after detection starts,
// calibration starts one frame after the request and ends kCalibrationFrames
// later, tracking starts the frame after StartTracking.
INSTANTIATE_TEST_SUITE_P(
    Scenes, Timeline,
    testing::Values(
        TimelineCase{"StandingWithPose", {"standing", true}, 40, 1, 13, 0, 1, {1}},
        TimelineCase{"StandingWithoutPose", {"standing", false}, 40, 1, 12, 0, 1, {1}},
        TimelineCase{"StandingWithoutXmlUserNode", {"standing", true, -1, false}, 20, 1, 13, 0, 1, {1}},
        TimelineCase{"FailingCalibrationRetriesPose", {"failcal", true}, 60, 1, 49, 3, 1, {1}},
        TimelineCase{"FailingCalibrationRetriesCalibration", {"failcal", false}, 60, 1, 45, 3, 1, {1}},
        TimelineCase{"FailuresFromXml", {"standing", true, 1}, 40, 1, 25, 1, 1, {1}},
        TimelineCase{"NeverHoldsPose", {"nopsi", true}, 90, 1, -1, 0, 1, {1}},
        TimelineCase{"SecondUserMovesToSlotZero", {"two", true}, 200, 1, 13, 0, 2, {2}},
        TimelineCase{"FourUsersListed", {"four", true}, 40, 1, 13, 0, 4, {1, 2, 3, 4}},
        TimelineCase{"SmoothingApplied", {"two", true, -1, true, 0.6f}, 200, 1, 13, 0, 2, {2}},
        // The camera's noise is the same for the same seed, in OpenNI and in the ground truth.
        TimelineCase{"CameraNoiseFromSeed", {"four", true, -1, true, 0.0f, "kinect", 7}, 30, 1, 13, 0, 4, {1, 2, 3, 4}},
        TimelineCase{"Unmirrored", {"two", true, -1, true, 0.0f, "kinect", 3, 0}, 200, 1, 13, 0, 2, {2}}),
    [](const testing::TestParamInfo<TimelineCase>& i) { return std::string(i.param.name); });

TEST(SimSensorOpenNI, SmoothingLagsBehindAMovingPerson) {
  // Person 2 of "two" walks from frame 160 to 200; with smoothing 0.6 its
  // reported position trails the scripted one, with 0 it is exact.
  for (float smoothing : {0.0f, 0.6f}) {
    Session s(SessionOptions{"two", true, -1, true, smoothing});
    ASSERT_EQ(s.error, "");
    for (int f = 0; f <= 180; ++f) ASSERT_EQ(s.update(), XN_STATUS_OK);
    simsensor::WorldConfig config;
    config.scene = "two";
    simsensor::GroundTruth truth(config);
    const simsensor::UserState* u = truth.at(180).findUser(2);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(u->tracked);
    XnSkeletonJointPosition p;
    ASSERT_EQ(xnGetSkeletonJointPosition(s.user, 2, XN_SKEL_TORSO, &p), XN_STATUS_OK);
    const float lag = std::fabs(p.position.X - u->truth[2].position[0]);
    if (smoothing == 0.0f) EXPECT_EQ(lag, 0.0f);
    else EXPECT_GT(lag, 5.0f) << "smoothing had no visible effect";
  }
}

TEST(SimSensorOpenNI, LabelMapMatchesDepthAndProjectionMatchesGroundTruth) {
  std::vector<XnDepthPixel> room;
  {
    Session empty(SessionOptions{"empty"});
    ASSERT_EQ(empty.error, "");
    ASSERT_EQ(empty.update(), XN_STATUS_OK);
    room.assign(xnGetDepthMap(empty.depth), xnGetDepthMap(empty.depth) + 640 * 480);
  }

  Session s(SessionOptions{"four"});
  ASSERT_EQ(s.error, "");
  for (int f = 0; f < 30; ++f) ASSERT_EQ(s.update(), XN_STATUS_OK);
  const std::vector<XnUserID> ids = s.users();
  ASSERT_EQ(ids.size(), 4u);

  XnDepthMetaData* depthMeta = xnAllocateDepthMetaData();
  xnGetDepthMetaData(s.depth, depthMeta);
  ASSERT_EQ(depthMeta->pMap->Res.X, 640u);
  ASSERT_EQ(depthMeta->pMap->Res.Y, 480u);
  XnSceneMetaData* sceneMeta = xnAllocateSceneMetaData();
  ASSERT_EQ(xnGetUserPixels(s.user, 0, sceneMeta), XN_STATUS_OK);
  ASSERT_EQ(sceneMeta->pMap->Res.X, 640u);
  ASSERT_EQ(sceneMeta->pMap->Res.Y, 480u);
  const XnDepthPixel* depth = depthMeta->pData;
  const XnLabel* labels = sceneMeta->pData;

  std::set<XnUserID> listed(ids.begin(), ids.end());
  std::map<XnUserID, int> pixels;
  for (int p = 0; p < 640 * 480; ++p) {
    if (labels[p] == 0) {
      ASSERT_EQ(depth[p], room[p]) << "unlabelled pixel " << p << " is not the room";
    } else {
      ASSERT_TRUE(listed.count(labels[p])) << "label " << labels[p] << " names no listed user";
      ASSERT_LT(depth[p], room[p]) << "labelled pixel " << p << " is not in front of the room";
      ++pixels[labels[p]];
    }
  }
  for (XnUserID id : ids) EXPECT_GT(pixels[id], 2000) << "user " << id << " hardly visible";

  // Every tracked joint projects exactly as the ground truth says, and each
  // user's torso lands on its own pixels.
  for (XnUserID id : ids) {
    ASSERT_TRUE(xnIsSkeletonTracking(s.user, id));
    XnPoint3D world[24], proj[24];
    for (int j = 1; j <= 24; ++j) {
      XnSkeletonJointPosition p;
      ASSERT_EQ(xnGetSkeletonJointPosition(s.user, id, XnSkeletonJoint(j), &p), XN_STATUS_OK);
      world[j - 1] = p.position;
    }
    ASSERT_EQ(xnConvertRealWorldToProjective(s.depth, 24, world, proj), XN_STATUS_OK);
    for (int j = 0; j < 24; ++j) {
      const simsensor::Point3 g = simsensor::worldToProjective({world[j].X, world[j].Y, world[j].Z});
      ASSERT_EQ(proj[j].X, g.x) << "joint " << j + 1;
      ASSERT_EQ(proj[j].Y, g.y);
      ASSERT_EQ(proj[j].Z, g.z);
    }
    const int torso = int(proj[2].Y) * 640 + int(proj[2].X);
    EXPECT_EQ(labels[torso], id);
    EXPECT_NEAR(depth[torso], world[2].Z, 200) << "torso depth far from the body";

    XnSceneMetaData* one = xnAllocateSceneMetaData();
    ASSERT_EQ(xnGetUserPixels(s.user, id, one), XN_STATUS_OK);
    for (int p = 0; p < 640 * 480; ++p)
      ASSERT_EQ(one->pData[p], labels[p] == id ? id : 0);
    xnFreeSceneMetaData(one);
  }
  xnFreeSceneMetaData(sceneMeta);
  xnFreeDepthMetaData(depthMeta);
}

}  // namespace

namespace {

// A second user generator instance (not the one OpenNI hands out for the XML's
// user node) reads the same world: same users, tracking, joints and labels.
TEST(SimSensorOpenNI, TwoUserGeneratorsSeeOneWorld) {
  Session s(SessionOptions{"two"});
  ASSERT_EQ(s.error, "");
  XnNodeInfoList* trees = nullptr;
  ASSERT_EQ(xnEnumerateProductionTrees(s.context, XN_NODE_TYPE_USER, nullptr, &trees, nullptr), XN_STATUS_OK);
  XnNodeHandle second = nullptr;
  for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(trees); xnNodeInfoListIteratorIsValid(it);
       it = xnNodeInfoListGetNext(it)) {
    XnNodeInfo* info = xnNodeInfoListGetCurrent(it);
    if (xnNodeInfoGetRefHandle(info) == nullptr) {
      ASSERT_EQ(xnCreateProductionTree(s.context, info, &second), XN_STATUS_OK);
      break;
    }
    xnProductionNodeRelease(xnNodeInfoGetRefHandle(info));
  }
  xnNodeInfoListFree(trees);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, s.user);
  ASSERT_EQ(xnStartGenerating(second), XN_STATUS_OK);

  for (int f = 0; f < 160; ++f) {
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    XnUserID ids[8];
    XnUInt16 n = 8;
    ASSERT_EQ(xnGetUsers(second, ids, &n), XN_STATUS_OK);
    ASSERT_EQ(std::vector<XnUserID>(ids, ids + n), s.users()) << "frame " << f;
    for (XnUInt16 i = 0; i < n; ++i) {
      ASSERT_EQ(xnIsSkeletonTracking(second, ids[i]), xnIsSkeletonTracking(s.user, ids[i]));
      XnSkeletonJointPosition a{}, b{};
      ASSERT_EQ(xnGetSkeletonJointPosition(second, ids[i], XN_SKEL_LEFT_HAND, &a),
                xnGetSkeletonJointPosition(s.user, ids[i], XN_SKEL_LEFT_HAND, &b));
      ASSERT_EQ(memcmp(&a, &b, sizeof a), 0);
    }
    XnSceneMetaData* la = xnAllocateSceneMetaData();
    XnSceneMetaData* lb = xnAllocateSceneMetaData();
    ASSERT_EQ(xnGetUserPixels(second, 0, la), XN_STATUS_OK);
    ASSERT_EQ(xnGetUserPixels(s.user, 0, lb), XN_STATUS_OK);
    ASSERT_EQ(memcmp(la->pData, lb->pData, 640 * 480 * sizeof(XnLabel)), 0) << "frame " << f;
    xnFreeSceneMetaData(la);
    xnFreeSceneMetaData(lb);
  }
  xnProductionNodeRelease(second);
}

// The shipped configurations: the real-time demo and its lockstep variant.
TEST(SimSensorOpenNI, DemoConfigurationsSelectTheDemoScene) {
  struct Case {
    const char* path;
    const char* pacing;
  };
  for (const Case& c : {Case{SIMSENSOR_DEMO_XML, "realtime"}, Case{SIMSENSOR_LOCKSTEP_XML, "lockstep"}}) {
    SCOPED_TRACE(c.path);
    Session s{std::string(c.path)};
    ASSERT_EQ(s.error, "");
    char value[32];
    ASSERT_EQ(xnGetStringProperty(s.depth, "Scene", value, sizeof value), XN_STATUS_OK);
    EXPECT_STREQ(value, "demo");
    ASSERT_EQ(xnGetStringProperty(s.depth, "Pacing", value, sizeof value), XN_STATUS_OK);
    EXPECT_STREQ(value, c.pacing);
    EXPECT_TRUE(s.needPose);
    // Two frames whatever the pacing: user 1 enters at frame 0 (outside the view).
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    EXPECT_EQ(s.depthFrameId(), 2u);
    EXPECT_EQ(s.users(), std::vector<XnUserID>{1});
  }
}

// Depth only: the module offers no user generator, so OpenNI creates another
// registered middleware's on the simulated depth (the project's tracker, when
// it is in the module list), or none at all.
TEST(SimSensorOpenNI, DepthOnlyLeavesTheUsersToAnotherMiddleware) {
  for (const char* value : {"depthonly", "none"}) {
    SCOPED_TRACE(value);
    const std::string path = std::string(testing::TempDir()) + "simsensor-depthonly.xml";
    {
      std::ofstream xml(path);
      xml << "<OpenNI><Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>"
          << "<ProductionNodes><Node type=\"Depth\" name=\"Depth1\"><Query><Vendor>Skelcast</Vendor></Query>"
          << "<Configuration><Property type=\"string\" name=\"Middleware\" value=\"" << value << "\"/>"
          << "<Property type=\"string\" name=\"Pacing\" value=\"lockstep\"/></Configuration></Node>"
          << "</ProductionNodes></OpenNI>\n";
    }
    XnContext* context = nullptr;
    ASSERT_EQ(xnInitFromXmlFile(path.c_str(), &context, nullptr), XN_STATUS_OK);
    XnNodeHandle depth = nullptr, user = nullptr;
    ASSERT_EQ(xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &depth), XN_STATUS_OK);
    char middleware[32] = "";
    ASSERT_EQ(xnGetStringProperty(depth, "Middleware", middleware, sizeof middleware), XN_STATUS_OK);
    EXPECT_STREQ(middleware, "none");
    const XnStatus rc = xnCreateUserGenerator(context, &user, nullptr, nullptr);
#ifdef SIMSENSOR_WITH_TRACKER
    ASSERT_EQ(rc, XN_STATUS_OK) << xnGetStatusString(rc);
    EXPECT_STREQ(xnNodeInfoGetDescription(xnGetNodeInfo(user))->strName, "SkelcastTracker");
    // It runs on the simulated depth: one update delivers frame 0.
    ASSERT_EQ(xnStartGeneratingAll(context), XN_STATUS_OK);
    ASSERT_EQ(xnWaitOneUpdateAll(context, user), XN_STATUS_OK);
    EXPECT_EQ(xnGetFrameID(depth), 1u);
    xnProductionNodeRelease(user);
#else
    EXPECT_NE(rc, XN_STATUS_OK) << "no user generator without another middleware";
#endif
    xnProductionNodeRelease(depth);
    xnContextRelease(context);
    std::remove(path.c_str());
  }
}

}  // namespace

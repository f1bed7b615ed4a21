// The tracking middleware's OpenNI module through real OpenNI, on the
// simulated sensor's depth node in depth-only mode (lockstep): it is found by
// name and takes that depth node, it answers OpenNI's configuration and
// capability calls, and its callbacks run the server's start-up path (new
// user -> pose -> calibration -> tracking, with and without the pose) and
// exit -> lost after the configured time-out. The skeleton is compared loosely
// with the scene's ground truth: a bound that catches a broken pipeline, not
// an accuracy target (that is the report command's job).
#include <XnCodecIDs.h>
#include <XnOpenNI.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scene.h"

namespace {

constexpr double kMsPerFrame = 1000.0 / 30.0;  // lockstep frames carry 30 fps timestamps

struct Options {
  std::string scene = "standing";
  int needPose = -1;         // the user node's NeedPose property; -1: not set (default 1)
  int lostTimeoutMs = -1;    // the user node's LostTimeoutMs property; -1: not set
  std::string middleware = "none";  // the simulated sensor's own user generator: none = depth only
  bool trackerUserNode = true;      // the XML asks for SkelcastTracker by name
};

struct Event {
  enum Kind { New, Lost, Exit, ReEnter, Pose, CalStart, CalEnd, CalInProgress, PoseInProgress } kind;
  XnUserID user;
  int frame;
  int status = 0;
};

std::string xmlFor(const Options& o) {
  std::string xml =
      "<OpenNI><Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>"
      "<ProductionNodes><Node type=\"Depth\" name=\"Depth1\"><Query><Vendor>Skelcast</Vendor></Query>"
      "<Configuration><MapOutputMode xRes=\"640\" yRes=\"480\" FPS=\"30\"/>"
      "<Property type=\"string\" name=\"Scene\" value=\"" + o.scene + "\"/>"
      "<Property type=\"string\" name=\"Pacing\" value=\"lockstep\"/>"
      "<Property type=\"string\" name=\"Middleware\" value=\"" + o.middleware + "\"/>"
      "</Configuration></Node>";
  if (o.trackerUserNode) {
    xml += "<Node type=\"User\" name=\"Tracker\"><Query><Vendor>Skelcast</Vendor><Name>SkelcastTracker</Name></Query>"
           "<Configuration>";
    if (o.needPose >= 0) xml += "<Property type=\"int\" name=\"NeedPose\" value=\"" + std::to_string(o.needPose) + "\"/>";
    if (o.lostTimeoutMs >= 0)
      xml += "<Property type=\"int\" name=\"LostTimeoutMs\" value=\"" + std::to_string(o.lostTimeoutMs) + "\"/>";
    xml += "</Configuration></Node>";
  }
  xml += "</ProductionNodes></OpenNI>\n";
  return xml;
}

// OpenNI opened from the XML, with a user generator created the way
// skelcastServer creates it, driven through calibration by its callbacks.
class Session {
 public:
  explicit Session(const Options& o) {
    path_ = testing::TempDir() + "tracker-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".xml";
    std::ofstream(path_) << xmlFor(o);
    removeFile_ = true;
    open(path_);
  }
  // A shipped configuration file.
  explicit Session(const std::string& path) { open(path); }

  void open(const std::string& path) {
    XnStatus rc = xnInitFromXmlFile(path.c_str(), &context, nullptr);
    if (rc != XN_STATUS_OK) {
      error = std::string("xnInitFromXmlFile: ") + xnGetStatusString(rc);
      context = nullptr;
      return;
    }
    if ((rc = xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &depth)) != XN_STATUS_OK) {
      error = std::string("no depth node: ") + xnGetStatusString(rc);
      return;
    }
    if ((rc = xnCreateUserGenerator(context, &user, nullptr, nullptr)) != XN_STATUS_OK) {
      error = std::string("xnCreateUserGenerator: ") + xnGetStatusString(rc);
      return;
    }
    XnCallbackHandle h;
    xnRegisterUserCallbacks(user, &Session::onNew, &Session::onLost, this, &h);
    xnRegisterToUserExit(user, &Session::onExit, this, &h);
    xnRegisterToUserReEnter(user, &Session::onReEnter, this, &h);
    xnRegisterToCalibrationStart(user, &Session::onCalStart, this, &h);
    xnRegisterToCalibrationComplete(user, &Session::onCalComplete, this, &h);
    xnRegisterToCalibrationInProgress(user, &Session::onCalInProgress, this, &h);
    xnRegisterToPoseDetected(user, &Session::onPose, this, &h);
    xnRegisterToPoseDetectionInProgress(user, &Session::onPoseInProgress, this, &h);
    needPose = xnNeedPoseForSkeletonCalibration(user);
    xnSetSkeletonProfile(user, XN_SKEL_PROFILE_ALL);
    if ((rc = xnStartGeneratingAll(context)) != XN_STATUS_OK) {
      error = std::string("xnStartGeneratingAll: ") + xnGetStatusString(rc);
      return;
    }
    xnSetSkeletonSmoothing(user, 0.0f);
  }
  ~Session() {
    if (user) xnProductionNodeRelease(user);
    if (context) xnShutdown(context);
    if (removeFile_) std::remove(path_.c_str());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  XnStatus update() {
    ++frame;
    return xnWaitAndUpdateAll(context);
  }
  const Event* first(Event::Kind kind, XnUserID u = 0) const {
    for (const Event& e : events)
      if (e.kind == kind && (u == 0 || e.user == u)) return &e;
    return nullptr;
  }
  const Event* last(Event::Kind kind, XnUserID u = 0) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == kind && (u == 0 || it->user == u)) return &*it;
    return nullptr;
  }
  std::string describe() const {
    static const char* const names[] = {"new", "lost", "exit", "reenter", "pose", "calstart", "calend", "calprogress",
                                        "poseprogress"};
    std::string s;
    for (const Event& e : events)
      if (e.kind != Event::CalInProgress && e.kind != Event::PoseInProgress)
        s += std::string(names[e.kind]) + "(" + std::to_string(e.user) + ")@" + std::to_string(e.frame) + " ";
    return s;
  }

  std::string error;
  XnContext* context = nullptr;
  XnNodeHandle depth = nullptr;
  XnNodeHandle user = nullptr;
  bool needPose = false;
  int frame = -1;  // the simulated scene's frame of the last update
  std::vector<Event> events;

 private:
  static Session& self(void* cookie) { return *static_cast<Session*>(cookie); }
  void add(Event::Kind kind, XnUserID u, int status = 0) { events.push_back({kind, u, frame, status}); }
  static void XN_CALLBACK_TYPE onNew(XnNodeHandle node, XnUserID u, void* cookie) {
    Session& s = self(cookie);
    s.add(Event::New, u);
    if (s.needPose) xnStartPoseDetection(node, "Psi", u);
    else xnRequestSkeletonCalibration(node, u, TRUE);
  }
  static void XN_CALLBACK_TYPE onLost(XnNodeHandle, XnUserID u, void* cookie) { self(cookie).add(Event::Lost, u); }
  static void XN_CALLBACK_TYPE onExit(XnNodeHandle, XnUserID u, void* cookie) { self(cookie).add(Event::Exit, u); }
  static void XN_CALLBACK_TYPE onReEnter(XnNodeHandle, XnUserID u, void* cookie) {
    self(cookie).add(Event::ReEnter, u);
  }
  static void XN_CALLBACK_TYPE onPose(XnNodeHandle node, const XnChar* pose, XnUserID u, void* cookie) {
    self(cookie).add(Event::Pose, u);
    EXPECT_STREQ(pose, "Psi");
    xnStopPoseDetection(node, u);
    xnRequestSkeletonCalibration(node, u, TRUE);
  }
  static void XN_CALLBACK_TYPE onPoseInProgress(XnNodeHandle, const XnChar*, XnUserID u, XnPoseDetectionStatus st,
                                                void* cookie) {
    self(cookie).add(Event::PoseInProgress, u, st);
  }
  static void XN_CALLBACK_TYPE onCalStart(XnNodeHandle, XnUserID u, void* cookie) { self(cookie).add(Event::CalStart, u); }
  static void XN_CALLBACK_TYPE onCalInProgress(XnNodeHandle, XnUserID u, XnCalibrationStatus st, void* cookie) {
    self(cookie).add(Event::CalInProgress, u, st);
  }
  static void XN_CALLBACK_TYPE onCalComplete(XnNodeHandle node, XnUserID u, XnCalibrationStatus st, void* cookie) {
    Session& s = self(cookie);
    s.add(Event::CalEnd, u, st);
    if (st == XN_CALIBRATION_STATUS_OK) xnStartSkeletonTracking(node, u);
    else if (s.needPose) xnStartPoseDetection(node, "Psi", u);
    else xnRequestSkeletonCalibration(node, u, TRUE);
  }

  std::string path_;
  bool removeFile_ = false;
};

std::string nameOf(XnNodeHandle node) {
  const XnProductionNodeDescription* d = xnNodeInfoGetDescription(xnGetNodeInfo(node));
  return std::string(d->strVendor) + "/" + d->strName;
}

// Found by vendor and name; takes the XML's (simulated) depth node as its
// needed node; answers OpenNI's configuration and capability calls. And with
// the simulated sensor's own user generator on, an XML without a user node
// still gets the scripted one, which the exact tests rely on.
TEST(TrackerModule, FoundByNameOnTheSimulatedDepthNode) {
  {
    Session s(Options{});
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(nameOf(s.user), "Skelcast/SkelcastTracker");
    XnNodeInfoList* needed = xnNodeInfoGetNeededNodes(xnGetNodeInfo(s.user));
    XnNodeInfoListIterator it = xnNodeInfoListGetFirst(needed);
    ASSERT_TRUE(xnNodeInfoListIteratorIsValid(it));
    XnNodeHandle neededDepth = xnNodeInfoGetRefHandle(xnNodeInfoListGetCurrent(it));
    EXPECT_EQ(neededDepth, s.depth);
    xnProductionNodeRelease(neededDepth);

    EXPECT_TRUE(xnIsCapabilitySupported(s.user, XN_CAPABILITY_SKELETON));
    EXPECT_TRUE(xnIsCapabilitySupported(s.user, XN_CAPABILITY_POSE_DETECTION));
    EXPECT_TRUE(s.needPose) << "NeedPose defaults to 1";
    XnChar pose[20] = {};
    ASSERT_EQ(xnGetSkeletonCalibrationPose(s.user, pose), XN_STATUS_OK);
    EXPECT_STREQ(pose, "Psi");
    EXPECT_EQ(xnGetNumberOfPoses(s.user), 1u);
    EXPECT_NE(xnStartPoseDetection(s.user, "Wave", 1), XN_STATUS_OK);

    // Properties: the lost time-out is settable; nonsense is refused.
    XnUInt64 value = 0;
    EXPECT_EQ(xnSetIntProperty(s.user, "LostTimeoutMs", 1500), XN_STATUS_OK);
    EXPECT_EQ(xnGetIntProperty(s.user, "LostTimeoutMs", &value), XN_STATUS_OK);
    EXPECT_EQ(value, 1500u);
    EXPECT_NE(xnSetIntProperty(s.user, "LostTimeoutMs", XnUInt64(-1)), XN_STATUS_OK);
    EXPECT_NE(xnSetIntProperty(s.user, "NeedPose", 2), XN_STATUS_OK);
    EXPECT_NE(xnSetSkeletonSmoothing(s.user, 1.5f), XN_STATUS_OK);

    // Profiles switch joints on and off; joint ids outside 1..24 are refused.
    struct ProfileCase {
      XnSkeletonProfile profile;
      int active;
      XnSkeletonJoint on, off;
    };
    for (const ProfileCase& c : {ProfileCase{XN_SKEL_PROFILE_UPPER, 15, XN_SKEL_LEFT_HAND, XN_SKEL_LEFT_KNEE},
                                 ProfileCase{XN_SKEL_PROFILE_LOWER, 10, XN_SKEL_RIGHT_FOOT, XN_SKEL_HEAD},
                                 ProfileCase{XN_SKEL_PROFILE_HEAD_HANDS, 3, XN_SKEL_RIGHT_HAND, XN_SKEL_TORSO},
                                 ProfileCase{XN_SKEL_PROFILE_ALL, 24, XN_SKEL_LEFT_FINGERTIP, XnSkeletonJoint(0)}}) {
      SCOPED_TRACE(c.profile);
      ASSERT_EQ(xnSetSkeletonProfile(s.user, c.profile), XN_STATUS_OK);
      XnSkeletonJoint joints[30];
      XnUInt16 n = 30;
      ASSERT_EQ(xnEnumerateActiveJoints(s.user, joints, &n), XN_STATUS_OK);
      EXPECT_EQ(n, c.active);
      EXPECT_TRUE(xnIsJointActive(s.user, c.on));
      EXPECT_FALSE(xnIsJointActive(s.user, c.off));
    }
    EXPECT_TRUE(xnIsJointAvailable(s.user, XN_SKEL_RIGHT_FOOT));
    EXPECT_FALSE(xnIsJointAvailable(s.user, XnSkeletonJoint(25)));

    // Requests for users that do not exist fail; calibration slots start empty.
    XnSkeletonJointPosition p{};
    EXPECT_EQ(xnGetSkeletonJointPosition(s.user, 7, XN_SKEL_HEAD, &p), XN_STATUS_NO_SUCH_USER);
    EXPECT_NE(xnRequestSkeletonCalibration(s.user, 7, TRUE), XN_STATUS_OK);
    EXPECT_NE(xnSaveSkeletonCalibrationData(s.user, 7, 0), XN_STATUS_OK);
    EXPECT_FALSE(xnIsSkeletonCalibrationData(s.user, 0));

    // Before and after a frame the label map has the depth node's size.
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    XnSceneMetaData* labels = xnAllocateSceneMetaData();
    ASSERT_EQ(xnGetUserPixels(s.user, 0, labels), XN_STATUS_OK);
    EXPECT_EQ(labels->pMap->Res.X, 640u);
    EXPECT_EQ(labels->pMap->Res.Y, 480u);
    EXPECT_EQ(labels->pMap->pOutput->nFrameID, xnGetFrameID(s.depth));
    xnFreeSceneMetaData(labels);
  }
  {
    Session s(std::string(SKELCAST_SOURCE_DIR "/demo/tracker/skelcastServer.xml"));  // what scripts/demo runs
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(nameOf(s.user), "Skelcast/SkelcastTracker");
    EXPECT_EQ(nameOf(s.depth), "Skelcast/SimulatedDepth");
  }
  {
    Options o;
    o.middleware = "full";
    o.trackerUserNode = false;
    Session s(o);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(nameOf(s.user), "Skelcast/SimulatedUsers");
  }
}

// Torso and head of the tracked user within a loose bound of the scene's ground truth.
void expectNearGroundTruth(const Session& s, XnUserID user, const std::string& scene) {
  simsensor::WorldConfig config;
  config.scene = scene;
  config.render = false;
  simsensor::GroundTruth truth(config);
  const auto& people = truth.at(s.frame).users();
  ASSERT_FALSE(people.empty());
  for (XnSkeletonJoint joint : {XN_SKEL_TORSO, XN_SKEL_HEAD}) {
    XnSkeletonJointPosition p{};
    ASSERT_EQ(xnGetSkeletonJointPosition(s.user, user, joint, &p), XN_STATUS_OK);
    const float* want = people.front().truth[joint - 1].position;
    const double error = std::hypot(p.position.X - want[0], p.position.Y - want[1], p.position.Z - want[2]);
    EXPECT_LT(error, 150.0) << "joint " << joint << " at frame " << s.frame << ": (" << p.position.X << ", "
                            << p.position.Y << ", " << p.position.Z << "), truth (" << want[0] << ", " << want[1]
                            << ", " << want[2] << ")";
    EXPECT_GT(p.fConfidence, 0.0f);
  }
}

// Scene "demo": one person walks in (frames 0-60) and holds the Psi pose
// (70-150): new user, pose, calibration start and success, tracking; with
// NeedPose 0 the same without the pose step.
TEST(TrackerModule, CalibratesAndTracksWithAndWithoutThePose) {
  for (int needPose : {1, 0}) {
    SCOPED_TRACE(needPose ? "pose needed" : "no pose");
    Options o;
    o.scene = "demo";
    o.needPose = needPose;
    Session s(o);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.needPose, needPose == 1);
    constexpr int kFrames = 150;  // the person holds Psi until frame 150
    int trackedFrom = -1;
    for (int f = 0; f < kFrames && trackedFrom < 0; ++f) {
      ASSERT_EQ(s.update(), XN_STATUS_OK);
      if (xnIsSkeletonTracking(s.user, 1)) trackedFrom = s.frame;
    }
    ASSERT_GE(trackedFrom, 0) << "never tracked; events: " << s.describe();
    const Event* added = s.first(Event::New, 1);
    const Event* pose = s.first(Event::Pose, 1);
    const Event* start = s.first(Event::CalStart, 1);
    const Event* end = s.last(Event::CalEnd, 1);  // failed attempts (still walking in) are retried
    ASSERT_TRUE(added && start && end) << s.describe();
    EXPECT_EQ(pose != nullptr, needPose == 1) << s.describe();
    if (pose) {
      EXPECT_LE(added->frame, pose->frame);
    }
    EXPECT_LE(pose ? pose->frame : added->frame, start->frame);
    EXPECT_LE(start->frame, end->frame);
    EXPECT_EQ(end->status, XN_CALIBRATION_STATUS_OK) << s.describe();
    EXPECT_TRUE(xnIsSkeletonCalibrated(s.user, 1));
    // A little after tracking starts, so the fit has settled.
    for (int f = 0; f < 10; ++f) ASSERT_EQ(s.update(), XN_STATUS_OK);
    ASSERT_TRUE(xnIsSkeletonTracking(s.user, 1));
    expectNearGroundTruth(s, 1, o.scene);

    // The calibration, saved to a slot and a file, loads into the same user.
    const std::string file = testing::TempDir() + "tracker-calibration.bin";
    ASSERT_EQ(xnSaveSkeletonCalibrationData(s.user, 1, 3), XN_STATUS_OK);
    EXPECT_TRUE(xnIsSkeletonCalibrationData(s.user, 3));
    ASSERT_EQ(xnSaveSkeletonCalibrationDataToFile(s.user, 1, file.c_str()), XN_STATUS_OK);
    EXPECT_EQ(xnLoadSkeletonCalibrationData(s.user, 1, 3), XN_STATUS_OK);
    EXPECT_EQ(xnLoadSkeletonCalibrationDataFromFile(s.user, 1, file.c_str()), XN_STATUS_OK);
    std::ofstream(file, std::ios::trunc) << "not a calibration";
    EXPECT_NE(xnLoadSkeletonCalibrationDataFromFile(s.user, 1, file.c_str()), XN_STATUS_OK);
    std::remove(file.c_str());
    EXPECT_EQ(xnClearSkeletonCalibrationData(s.user, 3), XN_STATUS_OK);
    EXPECT_FALSE(xnIsSkeletonCalibrationData(s.user, 3));
  }
}

// Scene "two": the person on the left walks out of view at frames 120-150,
// the other stays. The one who left exits, stays listed for a while, and is
// lost once the configured time-out has passed since they were last seen
// (labelled in the user map).
TEST(TrackerModule, ExitThenLostAfterTheTimeout) {
  constexpr int kTimeoutMs = 1000;
  Options o;
  o.scene = "two";
  o.lostTimeoutMs = kTimeoutMs;
  Session s(o);
  ASSERT_EQ(s.error, "");
  std::map<XnUserID, int> lastSeen;  // user -> last frame with labelled pixels
  XnSceneMetaData* labels = xnAllocateSceneMetaData();
  const Event* exit = nullptr;
  for (int f = 0; f < 260 && !(exit && s.first(Event::Lost, exit->user)); ++f) {
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    ASSERT_EQ(xnGetUserPixels(s.user, 0, labels), XN_STATUS_OK);
    const size_t n = size_t(labels->pMap->Res.X) * labels->pMap->Res.Y;
    for (size_t i = 0; i < n; ++i)
      if (labels->pData[i] != 0) lastSeen[labels->pData[i]] = s.frame;
    exit = s.first(Event::Exit);
    if (exit && !s.first(Event::Lost, exit->user)) {
      XnUserID ids[8];
      XnUInt16 count = 8;
      ASSERT_EQ(xnGetUsers(s.user, ids, &count), XN_STATUS_OK);
      EXPECT_NE(std::find(ids, ids + count, exit->user), ids + count) << "an exited user stays listed until lost";
    }
  }
  xnFreeSceneMetaData(labels);
  ASSERT_TRUE(exit) << s.describe();
  const XnUserID gone = exit->user;
  const Event* lost = s.first(Event::Lost, gone);
  ASSERT_TRUE(lost) << s.describe();
  EXPECT_GE(exit->frame, 120) << s.describe();
  EXPECT_LT(exit->frame, lost->frame) << s.describe();
  ASSERT_TRUE(lastSeen.count(gone));
  EXPECT_NEAR((lost->frame - lastSeen[gone]) * kMsPerFrame, kTimeoutMs, 2 * kMsPerFrame) << s.describe();
  for (const Event& e : s.events)
    EXPECT_TRUE(e.kind != Event::Lost || e.user == gone) << "only the person who left is lost: " << s.describe();
  XnUserID ids[8];
  XnUInt16 count = 8;
  ASSERT_EQ(xnGetUsers(s.user, ids, &count), XN_STATUS_OK);
  EXPECT_EQ(std::find(ids, ids + count, gone), ids + count) << "a lost user is no longer listed";
  EXPECT_FALSE(xnIsSkeletonTracking(s.user, gone));
}

// The shipped recording configuration: OpenNI's player plays depth.oni from
// the working directory and SkelcastTracker takes the player's depth node
// (with the recorded field of view). The take is recorded here with OpenNI's
// own recorder from the simulated sensor's depth: the demo scene's first
// person walking in and holding the Psi pose.
TEST(TrackerModule, TracksFromARecording) {
  constexpr int kRecordedFrames = 120;  // tracked from about frame 81
  const std::string dir = testing::TempDir() + "tracker-recording-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string oni = dir + "/depth.oni";
  XnFieldOfView recordedFov{};
  {
    Options o;
    o.scene = "demo";
    o.trackerUserNode = false;
    Session s(o);  // the simulated sensor offers depth only; its user generator is then SkelcastTracker
    ASSERT_EQ(s.error, "");
    xnGetDepthFieldOfView(s.depth, &recordedFov);
    XnNodeHandle recorder = nullptr;
    ASSERT_EQ(xnCreateRecorder(s.context, nullptr, &recorder), XN_STATUS_OK);
    ASSERT_EQ(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, oni.c_str()), XN_STATUS_OK);
    ASSERT_EQ(xnAddNodeToRecording(recorder, s.depth, XN_CODEC_16Z_EMB_TABLES), XN_STATUS_OK);
    for (int f = 0; f < kRecordedFrames; ++f) ASSERT_EQ(s.update(), XN_STATUS_OK);
    xnProductionNodeRelease(recorder);
  }

  std::ifstream shipped(SKELCAST_SOURCE_DIR "/demo/recording/skelcastServer.xml");
  std::stringstream xml;
  xml << shipped.rdbuf();
  std::string text = xml.str();
  // As fast as the player can (0), not in real time: the test need not wait.
  const std::string speed = "playbackSpeed=\"1.0\"";
  ASSERT_NE(text.find(speed), std::string::npos);
  text.replace(text.find(speed), speed.size(), "playbackSpeed=\"0.0\"");
  std::ofstream(dir + "/skelcastServer.xml") << text;

  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // the configuration names depth.oni relative to the working directory
  {
    Session s(std::string("skelcastServer.xml"));
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(nameOf(s.user), "Skelcast/SkelcastTracker");
    XnFieldOfView fov{};
    ASSERT_EQ(xnGetDepthFieldOfView(s.depth, &fov), XN_STATUS_OK);
    EXPECT_NEAR(fov.fHFOV, recordedFov.fHFOV, 1e-6);
    bool tracked = false;
    for (int f = 0; f < kRecordedFrames && !tracked; ++f) {
      ASSERT_EQ(s.update(), XN_STATUS_OK);
      tracked = xnIsSkeletonTracking(s.user, 1);
    }
    EXPECT_TRUE(tracked) << s.describe();
    // The player starts over at the end: the take's people are lost, then found anew.
    const size_t before = s.events.size();
    bool lost = false, foundAgain = false;
    for (int f = 0; f < kRecordedFrames + 60 && !foundAgain; ++f) {
      ASSERT_EQ(s.update(), XN_STATUS_OK);
      for (size_t i = before; i < s.events.size(); ++i) {
        lost = lost || s.events[i].kind == Event::Lost;
        foundAgain = foundAgain || (lost && s.events[i].kind == Event::New);
      }
    }
    EXPECT_TRUE(lost && foundAgain) << s.describe();
  }
  ASSERT_EQ(chdir(previous), 0);
  std::remove(oni.c_str());
  std::remove((dir + "/skelcastServer.xml").c_str());
  rmdir(dir.c_str());
}

}  // namespace

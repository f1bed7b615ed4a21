// Test helper: opens real OpenNI on the simulated sensor the way skelcastServer's
// tracker does (XML file, depth node, created user generator, callbacks that
// drive pose detection -> calibration -> tracking), in lockstep pacing.
// Needs OPEN_NI_INSTALL_PATH pointing at the build's project-local OpenNI root.
#pragma once

#include <XnOpenNI.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "scene.h"

namespace simtest {

// The constructor writes these values into the XML file, except smoothing, which open() sets on
// the user node once generation runs.
struct SessionOptions {
  std::string scene = "standing";
  bool needPose = true;
  int calibrationFailures = -1;  // -1: leave the scene's script alone
  bool xmlUserNode = true;       // the XML defines a user node too
  float smoothing = 0.0f;
  std::string noise = "none";    // the camera: "none" keeps frames exact
  uint64_t seed = 1;
  int mirror = -1;               // 0 / 1: a <Mirror> element; -1: none (the node's default)
};

// Equality covers all three fields, so a test can compare a whole event list. The callbacks set
// success from a result only for CalibrationEnd; every other kind carries false.
struct SeenEvent {
  simsensor::Event::Kind kind;
  XnUserID user;
  bool success;
  bool operator==(const SeenEvent& o) const { return kind == o.kind && user == o.user && success == o.success; }
};

// Construct it, check that error is empty, then call update() once per frame. Copying is deleted
// because the callbacks hold this object's address as their cookie and the destructor releases its
// handles.
class Session {
 public:
  explicit Session(const SessionOptions& o) : options(o) {
    // The object's address goes into the name, so sessions alive together in one process write
    // separate files.
    path_ = std::string(testing::TempDir()) + "simsensor-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".xml";
    {
      // The inner block closes the stream, so the whole file is on disk before open() has OpenNI
      // read it.
      std::ofstream xml(path_);
      xml << "<OpenNI><Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>"
          << "<ProductionNodes><Node type=\"Depth\" name=\"Depth1\"><Query><Vendor>Skelcast</Vendor></Query>"
          << "<Configuration><MapOutputMode xRes=\"640\" yRes=\"480\" FPS=\"30\"/>"
          << "<Property type=\"string\" name=\"Scene\" value=\"" << o.scene << "\"/>"
          << "<Property type=\"string\" name=\"Pacing\" value=\"lockstep\"/>"
          << "<Property type=\"int\" name=\"NeedPose\" value=\"" << (o.needPose ? 1 : 0) << "\"/>";
      if (o.calibrationFailures >= 0)
        xml << "<Property type=\"int\" name=\"CalibrationFailures\" value=\"" << o.calibrationFailures << "\"/>";
      xml << "<Property type=\"string\" name=\"Noise\" value=\"" << o.noise << "\"/>"
          << "<Property type=\"int\" name=\"Seed\" value=\"" << o.seed << "\"/>";
      if (o.mirror >= 0) xml << "<Mirror on=\"" << (o.mirror ? "true" : "false") << "\"/>";
      xml << "</Configuration></Node>";
      if (o.xmlUserNode) xml << "<Node type=\"User\" name=\"User1\"/>";
      xml << "</ProductionNodes></OpenNI>\n";
    }
    // Set before open(), so the generated file is removed even when opening fails. The other
    // constructor leaves it false and the caller's file stays.
    removeFile_ = true;
    open();
  }
  // Opens an existing configuration file (the demo's).
  explicit Session(const std::string& xmlPath) : path_(xmlPath) { open(); }

  // A failing step stores its message in error and returns, leaving later handles null; the
  // destructor then releases only what was obtained.
  void open() {
    XnStatus rc = xnInitFromXmlFile(path_.c_str(), &context, nullptr);
    if (rc != XN_STATUS_OK) {
      error = std::string("xnInitFromXmlFile: ") + xnGetStatusString(rc);
      context = nullptr;
      return;
    }
    if ((rc = xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &depth)) != XN_STATUS_OK) {
      error = std::string("xnFindExistingNodeByType(DEPTH): ") + xnGetStatusString(rc);
      return;
    }
    // The status is ignored because a user node in the XML is optional; without one xmlUser stays
    // null.
    xnFindExistingNodeByType(context, XN_NODE_TYPE_USER, &xmlUser);
    if ((rc = xnCreateUserGenerator(context, &user, nullptr, nullptr)) != XN_STATUS_OK) {
      error = std::string("xnCreateUserGenerator: ") + xnGetStatusString(rc);
      return;
    }
    XnCallbackHandle h;
    xnRegisterUserCallbacks(user, &Session::onNewUser, &Session::onLostUser, this, &h);
    xnRegisterCalibrationCallbacks(user, &Session::onCalibrationStart, &Session::onCalibrationEnd, this, &h);
    // The node's answer decides here, not options.needPose, which only feeds the generated XML.
    // The callbacks branch on this member.
    needPose = xnNeedPoseForSkeletonCalibration(user);
    if (needPose) {
      xnRegisterToPoseCallbacks(user, &Session::onPoseDetected, nullptr, this, &h);
      xnGetSkeletonCalibrationPose(user, pose);
    }
    xnSetSkeletonProfile(user, XN_SKEL_PROFILE_ALL);
    // Generation starts after the callbacks and profile are set, so that a user found in the first
    // frame is already reported.
    if ((rc = xnStartGeneratingAll(context)) != XN_STATUS_OK) {
      error = std::string("xnStartGeneratingAll: ") + xnGetStatusString(rc);
      return;
    }
    xnSetSkeletonSmoothing(user, options.smoothing);
  }
  ~Session() {
    if (user) xnProductionNodeRelease(user);
    if (context) xnShutdown(context);  // also drops the XML's nodes; the module then resets its world
    if (removeFile_) std::remove(path_.c_str());
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One frame, as the server's per-frame step gets it.
  XnStatus update() {
    // Cleared before the wait because the callbacks append during the update; afterwards the list
    // holds this frame's events alone.
    events.clear();
    return xnWaitAndUpdateAll(context);
  }
  std::vector<XnUserID> users() const {
    XnUserID ids[16];
    // Passes the array's capacity in and receives the number of ids written, so at most 16 users
    // are returned.
    XnUInt16 n = 16;
    xnGetUsers(user, ids, &n);
    return std::vector<XnUserID>(ids, ids + n);
  }
  XnUInt32 depthFrameId() const { return xnGetFrameID(depth); }

  // With the existing-file constructor these keep their defaults and do not describe that file;
  // only smoothing is still applied.
  SessionOptions options;
  std::string error;
  XnContext* context = nullptr;
  XnNodeHandle depth = nullptr;
  XnNodeHandle xmlUser = nullptr;
  XnNodeHandle user = nullptr;
  bool needPose = false;
  XnChar pose[20] = {};
  std::vector<SeenEvent> events;  // raised during the last update()

 private:
  static Session& self(void* cookie) { return *static_cast<Session*>(cookie); }
  static void XN_CALLBACK_TYPE onNewUser(XnNodeHandle node, XnUserID u, void* cookie) {
    Session& s = self(cookie);
    s.events.push_back({simsensor::Event::NewUser, u, false});
    if (s.needPose) xnStartPoseDetection(node, s.pose, u);
    else xnRequestSkeletonCalibration(node, u, TRUE);
  }
  static void XN_CALLBACK_TYPE onLostUser(XnNodeHandle, XnUserID u, void* cookie) {
    self(cookie).events.push_back({simsensor::Event::LostUser, u, false});
  }
  static void XN_CALLBACK_TYPE onPoseDetected(XnNodeHandle node, const XnChar*, XnUserID u, void* cookie) {
    self(cookie).events.push_back({simsensor::Event::PoseDetected, u, false});
    // Detection stops before calibration is requested, so a pose still being held is not reported
    // again meanwhile.
    xnStopPoseDetection(node, u);
    xnRequestSkeletonCalibration(node, u, TRUE);
  }
  static void XN_CALLBACK_TYPE onCalibrationStart(XnNodeHandle, XnUserID u, void* cookie) {
    self(cookie).events.push_back({simsensor::Event::CalibrationStart, u, false});
  }
  // A failure restarts the chain. If the first attempt fails with a pose needed, the events run
  // PoseDetected, CalibrationStart, CalibrationEnd (false), then PoseDetected again; retries have
  // no limit here.
  static void XN_CALLBACK_TYPE onCalibrationEnd(XnNodeHandle node, XnUserID u, XnBool ok, void* cookie) {
    Session& s = self(cookie);
    s.events.push_back({simsensor::Event::CalibrationEnd, u, ok != FALSE});
    if (ok) xnStartSkeletonTracking(node, u);
    else if (s.needPose) xnStartPoseDetection(node, s.pose, u);
    else xnRequestSkeletonCalibration(node, u, TRUE);
  }

  std::string path_;
  bool removeFile_ = false;
};

}  // namespace simtest

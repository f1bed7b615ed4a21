// C_SkeletonTracker: the manager's OpenNI part. Opens OpenNI from the XML
// configuration, finds the depth node, creates the user generator and drives
// every new user through pose detection and calibration to tracking.
// init() runs once on the main thread; the UI thread uses the generators only
// after `ready` is true; OpenNI's callbacks read fields that init() fixed.
#pragma once

#include <atomic>
#include <string>

#include <XnCppWrapper.h>

namespace Rigstream {

constexpr const char* kOpenNiConfigPath = "./skelcastServer.xml";  // relative to the working directory
constexpr int kPoseNameSize = 20;  // bytes OpenNI may write for the calibration pose name

class C_SkeletonTracker {
 public:
  C_SkeletonTracker() = default;
  ~C_SkeletonTracker();  // shuts an open context down
  C_SkeletonTracker(const C_SkeletonTracker&) = delete;
  C_SkeletonTracker& operator=(const C_SkeletonTracker&) = delete;

  // The start-up sequence; throws StartupError with the failing step's text.
  void init();

  // xnShutdown on the context if it is open, once; marks it closed.
  void closeContext();

  // Written by init() on the main thread; read by the UI thread after `ready`.
  XnContext* context = nullptr;
  bool contextOpen = false;
  xn::DepthGenerator depthGenerator;
  xn::UserGenerator userGenerator;
  std::string configPath = kOpenNiConfigPath;
  XnChar calibrationPose[kPoseNameSize] = {};
  bool needPose = false;
  // Set last by init(); the UI thread reads it before any OpenNI call.
  std::atomic<bool> ready{false};
  XnCallbackHandle userCallbacks = nullptr;
  XnCallbackHandle calibrationCallbacks = nullptr;
  XnCallbackHandle poseCallbacks = nullptr;

  // OpenNI callbacks; the cookie is the tracker. They only call OpenNI.
  static void XN_CALLBACK_TYPE onNewUser(XnNodeHandle node, XnUserID user, void* cookie);
  static void XN_CALLBACK_TYPE onLostUser(XnNodeHandle node, XnUserID user, void* cookie);
  static void XN_CALLBACK_TYPE onPoseDetected(XnNodeHandle node, const XnChar* pose, XnUserID user, void* cookie);
  static void XN_CALLBACK_TYPE onCalibrationStart(XnNodeHandle node, XnUserID user, void* cookie);
  static void XN_CALLBACK_TYPE onCalibrationEnd(XnNodeHandle node, XnUserID user, XnBool success, void* cookie);
};

}  // namespace Rigstream

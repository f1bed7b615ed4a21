/*
 * Brings OpenNI up in one strict sequence and then lets its callbacks carry each user towards
 * tracking. init() opens the context, obtains the depth and user nodes, registers the callbacks
 * and only then starts generation; a failing required step throws StartupError. After that the
 * callbacks form a loop: a new user enters calibration, success starts tracking, and failure sends
 * the user round again. They share the tracker's user generator and pose settings, reached through
 * the cookie.
 */
#include "server/tracking/tracker.h"

#include "server/core/manager.h"
#include "server/core/startup_error.h"
#include "server/tracking/startup_diagnosis.h"

namespace Rigstream {
namespace {

// OpenNI's names for the capabilities the tracker needs.
constexpr const char* kSkeletonCapability = XN_CAPABILITY_SKELETON;        // "User::Skeleton"
constexpr const char* kPoseCapability = XN_CAPABILITY_POSE_DETECTION;      // "User::PoseDetection"

// Valid only because init() registers every callback with `this` as its cookie; a different
// pointer type there would break this cast.
C_SkeletonTracker& trackerOf(void* cookie) { return *static_cast<C_SkeletonTracker*>(cookie); }

// Sends the user (back) to the start of calibration: the pose when the
// middleware needs one, otherwise straight to a forced calibration.
void startCalibrationCycle(C_SkeletonTracker& tracker, XnUserID user) {
  XnNodeHandle users = tracker.userGenerator.GetHandle();
  if (tracker.needPose) {
    xnStartPoseDetection(users, tracker.calibrationPose, user);
  } else {
    xnRequestSkeletonCalibration(users, user, TRUE);
  }
}

}  // namespace

C_SkeletonTracker::~C_SkeletonTracker() { closeContext(); }

void C_SkeletonTracker::closeContext() {
  if (!contextOpen) return;
  // Cleared before the shutdown call, so a second call, such as the destructor's after an explicit
  // close, returns at the check above.
  contextOpen = false;
  xnShutdown(context);
}

void C_SkeletonTracker::init() {
  ready = false;

  EnumerationErrors loadErrors;
  XnStatus status = xnInitFromXmlFile(configPath.c_str(), &context, loadErrors.get());
  if (status != XN_STATUS_OK) {
    throw StartupError("Load XML file", explainConfigFailure(configPath, status, loadErrors.get()));
  }
  // A throw above leaves this false, so nothing is shut down; a throw from any later step leaves
  // the context for closeContext() to release.
  contextOpen = true;

  XnNodeHandle node = nullptr;
  status = xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &node);
  if (status != XN_STATUS_OK) {
    throw StartupError("Depth Generator", explainMissingDepthNode(configPath, status));
  }
  depthGenerator = xn::DepthGenerator(node);

  // A user node from the configuration is taken, but the generator created
  // below is the one used from then on.
  node = nullptr;
  if (xnFindExistingNodeByType(context, XN_NODE_TYPE_USER, &node) == XN_STATUS_OK) {
    userGenerator = xn::UserGenerator(node);
  }
  node = nullptr;
  EnumerationErrors userErrors;
  status = xnCreateUserGenerator(context, &node, nullptr, userErrors.get());
  if (status != XN_STATUS_OK) {
    throw StartupError("create handGenerator", explainUserGeneratorFailure(configPath, status, userErrors.get()));
  }
  // Adopts the reference that the create call returned, so the wrapper releases it later without
  // an extra one being added.
  userGenerator.TakeOwnership(node);
  XnNodeHandle users = userGenerator.GetHandle();

  if (!xnIsCapabilitySupported(users, kSkeletonCapability)) {
    throw StartupError("The user generator has no skeleton capability (User::Skeleton).",
                       explainUserNode(configPath, users));
  }
  // Registered before generation starts, so the first user found already has a handler.
  xnRegisterUserCallbacks(users, onNewUser, onLostUser, this, &userCallbacks);
  xnRegisterCalibrationCallbacks(users, onCalibrationStart, onCalibrationEnd, this, &calibrationCallbacks);

  if (xnNeedPoseForSkeletonCalibration(users)) {
    needPose = true;
    if (!xnIsCapabilitySupported(users, kPoseCapability)) {
      throw StartupError("The skeleton middleware needs a calibration pose, but the user generator has no pose "
                         "detection capability (User::PoseDetection).",
                         explainUserNode(configPath, users));
    }
    xnRegisterToPoseCallbacks(users, onPoseDetected, nullptr, this, &poseCallbacks);
    // Must be filled before generation starts, because startCalibrationCycle() passes this name to
    // OpenNI from the callbacks.
    xnGetSkeletonCalibrationPose(users, calibrationPose);
    calibrationPose[kPoseNameSize - 1] = '\0';  // OpenNI writes up to the buffer's end
  }

  xnSetSkeletonProfile(users, XN_SKEL_PROFILE_ALL);
  status = xnStartGeneratingAll(context);
  if (status != XN_STATUS_OK) {
    throw StartupError("OpenNI could not start generating depth and user data.",
                       explainOpenNiFailure(configPath, status));
  }
  xnSetSkeletonSmoothing(users, C_RigstreamManager::instance().settings.smoothing);
  // Comes last because the UI thread takes it as leave to use the generators; a throw anywhere
  // above keeps it false.
  ready = true;
}

void XN_CALLBACK_TYPE C_SkeletonTracker::onNewUser(XnNodeHandle, XnUserID user, void* cookie) {
  startCalibrationCycle(trackerOf(cookie), user);
}

// No per-user state is kept in the tracker, so there is nothing to undo here.
void XN_CALLBACK_TYPE C_SkeletonTracker::onLostUser(XnNodeHandle, XnUserID, void*) {}

void XN_CALLBACK_TYPE C_SkeletonTracker::onPoseDetected(XnNodeHandle, const XnChar*, XnUserID user, void* cookie) {
  XnNodeHandle users = trackerOf(cookie).userGenerator.GetHandle();
  // Detection ends first, so a pose still being held does not request calibration again.
  xnStopPoseDetection(users, user);
  xnRequestSkeletonCalibration(users, user, TRUE);
}

void XN_CALLBACK_TYPE C_SkeletonTracker::onCalibrationStart(XnNodeHandle, XnUserID, void*) {}

void XN_CALLBACK_TYPE C_SkeletonTracker::onCalibrationEnd(XnNodeHandle, XnUserID user, XnBool success, void* cookie) {
  C_SkeletonTracker& tracker = trackerOf(cookie);
  if (success) {
    xnStartSkeletonTracking(tracker.userGenerator.GetHandle(), user);
  } else {
    // There is no retry limit: with needPose set, the user must strike the pose again before the
    // next attempt.
    startCalibrationCycle(tracker, user);
  }
}

}  // namespace Rigstream

// The skeleton stages of the tracking middleware, as the OpenNI glue
// (module.cpp) calls them: Psi pose detection, calibration (body dimensions),
// per-frame skeleton fitting with confidences, and the smoothing filter. One
// BodyTracker serves all users of one user generator; it is called from the
// thread that updates the node, once per frame, after the user stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "types.h"

namespace skeltrack {

// OpenNI's pose-detection and calibration status codes (XnPoseDetectionStatus,
// XnCalibrationStatus), repeated here so the stages stay free of OpenNI.
enum class PoseStatus { Ok = 0, NoUser = 1, TopFov = 2, SideFov = 3, Error = 4, NoTracking = 5 };
enum class CalibrationStatus {
  Ok = 0, NoUser = 1, Arm = 2, Leg = 3, Head = 4, Torso = 5, TopFov = 6, SideFov = 7,
  Pose = 8, ManualAbort = 9, ManualReset = 10, TimeoutFail = 11
};

// What happened to one user in one update; the glue turns these into OpenNI callbacks.
struct BodyEvent {
  enum Kind { PoseDetected, OutOfPose, PoseInProgress, CalibrationStart, CalibrationEnd };
  Kind kind;
  UserId user;
  PoseStatus poseStatus = PoseStatus::Ok;                        // PoseInProgress
  CalibrationStatus calibrationStatus = CalibrationStatus::Ok;   // CalibrationEnd (Ok = success)
};

class BodyTracker {
 public:
  BodyTracker();
  ~BodyTracker();
  BodyTracker(const BodyTracker&) = delete;
  BodyTracker& operator=(const BodyTracker&) = delete;

  // Per frame: `labels` is the frame's user label map (user id per pixel, 0 =
  // none), `users` the users present, `floor` the floor plane. Appends the
  // events of this frame to `events` (cleared by the caller). `unfitted`
  // (may be null): per pixel, 1 where a labelled pixel is left out of the
  // fitted points and of the ends a tracked fit is checked against
  // (UserTracker::footPixels); the free-space term still sees it.
  void update(const DepthFrame& frame, const uint16_t* labels, const std::vector<UserBlob>& users,
              const Plane& floor, std::vector<BodyEvent>* events, const uint8_t* unfitted = nullptr);
  void userLost(UserId user);  // forget everything about the user

  // Requests, as OpenNI's capabilities pass them on; they take effect in the next update().
  void startPoseDetection(UserId user);   // raises PoseDetected / OutOfPose / PoseInProgress
  void stopPoseDetection(UserId user);
  void requestCalibration(UserId user, bool force);  // raises CalibrationStart, then CalibrationEnd
  void abortCalibration(UserId user);
  void startTracking(UserId user);        // needs a calibrated user
  void stopTracking(UserId user);
  void reset(UserId user);

  bool isCalibrated(UserId user) const;
  bool isCalibrating(UserId user) const;
  bool isTracking(UserId user) const;

  // Calibration data (the body dimensions) as bytes, to save and to load into
  // another user so a known person need not calibrate again.
  bool saveCalibration(UserId user, std::vector<uint8_t>* out) const;
  bool loadCalibration(UserId user, const uint8_t* data, size_t size);

  void setSmoothing(float factor);  // 0 (raw) .. 1 (heaviest); OpenNI's skeleton smoothing
  float smoothing() const;
  void setActiveJoints(const bool active[kJointCount]);  // from the skeleton profile

  // The tracked user's skeleton of the last update, smoothed; nullptr when not tracking.
  const SkeletonEstimate* skeleton(UserId user) const;
  // The bodies fitted in the last update (unsmoothed), for the user stages'
  // next frame (UserTracker::setBodyOutlines). Clears `out` first; allocates
  // only beyond its capacity.
  void bodyOutlines(std::vector<BodyOutline>* out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skeltrack

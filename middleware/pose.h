// Psi calibration-pose detection: upper arms sideways, forearms up, elbows at
// about 90 degrees, person facing the sensor. Works on one user's points in a
// frame; body.cpp keeps the per-user hold count and raises the events.
// Update thread only.
#pragma once

#include "body.h"
#include "cloud.h"

namespace skeltrack {

constexpr const char* kPsiPoseName = "Psi";
// Frames the pose must be held before it counts (a passing arm movement is not a pose).
constexpr int kPoseHoldFrames = 4;

struct PoseCheck {
  bool inPose = false;
  PoseStatus status = PoseStatus::Ok;  // why the pose cannot be seen (Ok: seen, just not held)
  float score = 0;                     // 0..1, fraction of the pose's tests passed
};

PoseCheck checkPsi(const UserCloud& cloud, const Ground& ground);

}  // namespace skeltrack

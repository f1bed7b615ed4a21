// Psi calibration-pose detection: upper arms sideways, forearms up, elbows at
// about 90 degrees, person facing the sensor. Works on one user's points in a
// frame, and on the frame's depth in front of them so that an arm hidden by a
// nearer person or object, or raised beyond the border of the view, is told
// apart from an arm that is not there; body.cpp
// keeps the per-user hold count and raises the events, calibration.cpp checks
// the pose while it measures. Update thread only.
#pragma once

#include "body.h"
#include "cloud.h"
#include "model.h"

namespace skeltrack {

constexpr const char* kPsiPoseName = "Psi";
// Frames the pose must be held before it counts (a passing arm movement is not a pose).
constexpr int kPoseHoldFrames = 4;

// The frame around one user: what lies in front of them. Pointers live for the
// frame, as DepthFrame's do.
struct UserInFrame {
  const DepthFrame* frame = nullptr;
  const uint16_t* labels = nullptr;  // user id per pixel
  UserId user = 0;
};

struct PoseCheck {
  bool inPose = false;
  PoseStatus status = PoseStatus::Ok;  // why the pose cannot be seen (Ok: seen, just not held)
  float score = 0;                     // 0..1, fraction of the pose's tests passed or hidden
  // A part of the pose, or the trunk, lies behind something nearer in this
  // frame (an arm also beyond the border): a missing arm may be hidden rather
  // than lowered. Side 0 is the
  // negative side of FrontalView::side, side 1 the positive one.
  bool hidden[2] = {false, false};
  bool occluded = false;               // hidden[0] || hidden[1] || the trunk partly hidden
  // Part of that side's arm lies in a neighbour's pixels at this person's
  // depth (people side by side, arms meeting): its reach cannot be measured.
  bool contested[2] = {false, false};
};

// `around` may be null: then nothing counts as hidden (every missing part is missing).
PoseCheck checkPsi(const UserCloud& cloud, const Ground& ground, const UserInFrame* around = nullptr);

// The pose's shape placed on a person holding it: upper arms sideways at
// shoulder height, forearms straight up, trunk, head and legs upright, with
// `dims` (average proportions for the person's height when null), across the
// view at the person's depth. false when the cloud shows no upright person. Fills every capsule; `user` is left to the caller.
bool psiOutline(const UserCloud& cloud, const Ground& ground, const BodyDims* dims, BodyOutline* out);

}  // namespace skeltrack

// BodyTracker: the per-user state machine of the skeleton stages (pose
// detection -> calibration -> tracking) and the events it raises. The stages
// themselves live in pose.cpp, calibration.cpp, fit.cpp and smoothing.cpp.
#include "body.h"

#include <algorithm>

#include "calibration.h"
#include "cloud.h"
#include "extremities.h"
#include "fit.h"
#include "pose.h"
#include "smoothing.h"

namespace skeltrack {

namespace {
// Fitting steps per frame: enough to follow a fast arm or a bend at 30 fps
// (six left the fit behind on the tuning scenes), few enough for three people
// within the frame budget.
constexpr int kFitIterations = 10;
// Share of the pose's tests (pose.h) from which the fit starts with the arms
// up: one arm fully in the pose and most of the other; arms hanging down fail
// at least half of them.
constexpr float kPsiStartScore = 0.75f;
// Consecutive frames the model may fail to explain the points before it is
// placed anew on the person.
constexpr int kLostFitFrames = 3;
// Frame interval assumed when the depth node gives no usable timestamps.
constexpr float kDefaultFrameS = 1.0f / 30;
// Users kept before the first frame allocates more (the server shows three;
// six at once is the supported minimum).
constexpr size_t kReservedUsers = 16;
}  // namespace

struct UserSlot {
  UserId id = 0;
  bool present = false;
  UserCloud cloud;
  bool cloudValid = false;  // extracted this frame
  Ground ground;
  UserInFrame around;       // this frame's depth and labels around the user
  int framesInView = 0;     // frames present since the user was first seen
  Silhouette silhouette;    // built while tracking
  const UserBlob* blob = nullptr;  // this frame's, while in update()

  // Pose detection.
  bool detecting = false;
  int poseHeld = 0;                 // consecutive frames in the pose
  bool inPose = false;              // PoseDetected raised and not yet OutOfPose
  int occludedFrames = 0;           // consecutive frames the pose could not be judged (someone in front)
  bool progressRaised = false;
  PoseStatus lastProgress = PoseStatus::Ok;
  bool poseSinceCalibration = false;  // the pose was detected: calibrate in the pose

  // Calibration.
  bool calibrationRequested = false;
  bool calibrating = false;
  bool abortRequested = false;
  Calibrator calibrator;
  bool calibrated = false;
  bool calibratedInPose = false;
  BodyDims dims;

  // Tracking.
  bool trackRequested = false;
  bool tracking = false;
  bool fitterReady = false;
  int badFits = 0;
  SkeletonFitter fitter;
  ExtremityDetector detector;
  Extremities extremities;
  SkeletonEstimate raw{};
  SkeletonEstimate smoothed{};
  bool haveSkeleton = false;
  OneEuroFilter filters[kJointCount][3];
  uint64_t lastTimestampUs = 0;

  UserSlot() { cloud.reserve(); }
  void stopTrackingNow() {
    tracking = trackRequested = fitterReady = haveSkeleton = false;
    badFits = 0;
    for (auto& j : filters)
      for (OneEuroFilter& f : j) f.reset();
  }
};

struct BodyTracker::Impl {
  std::vector<std::unique_ptr<UserSlot>> users;
  float smoothing = 0;
  OneEuroParams filterParams = oneEuroForFactor(0);
  bool active[kJointCount];

  Impl() {
    users.reserve(kReservedUsers);
    std::fill(std::begin(active), std::end(active), true);
  }
  UserSlot* find(UserId id) const {
    for (const auto& u : users)
      if (u->id == id) return u.get();
    return nullptr;
  }
  UserSlot* get(UserId id) {
    if (UserSlot* u = find(id)) return u;
    users.push_back(std::make_unique<UserSlot>());
    users.back()->id = id;
    return users.back().get();
  }

  void frameFor(UserSlot& u, std::vector<BodyEvent>* events);
  void track(UserSlot& u, const DepthFrame& frame, const uint16_t* labels);
};

BodyTracker::BodyTracker() : impl_(std::make_unique<Impl>()) {}
BodyTracker::~BodyTracker() = default;

void BodyTracker::update(const DepthFrame& frame, const uint16_t* labels, const std::vector<UserBlob>& users,
                         const Plane& floor, std::vector<BodyEvent>* events) {
  for (auto& u : impl_->users) {
    u->present = u->cloudValid = false;
    u->blob = nullptr;
    u->around = UserInFrame{};
  }
  for (const UserBlob& blob : users) {
    UserSlot* u = impl_->find(blob.id);
    if (!u) {
      // Users nobody asked about yet cost nothing but a slot.
      u = impl_->get(blob.id);
    }
    u->present = true;
    u->blob = &blob;
    ++u->framesInView;
    u->around = UserInFrame{&frame, labels, blob.id};
    const bool needed = u->detecting || u->calibrating || u->calibrationRequested || u->tracking ||
                        u->trackRequested;
    if (needed && labels && frame.depth) {
      extractUserCloud(frame, labels, blob, &u->cloud);
      u->ground = groundFor(floor, u->cloud);
      u->cloudValid = true;
    }
  }
  for (auto& u : impl_->users) {
    impl_->frameFor(*u, events);
    if (u->tracking) impl_->track(*u, frame, labels);
    u->blob = nullptr;
  }
}

void BodyTracker::Impl::frameFor(UserSlot& u, std::vector<BodyEvent>* events) {
  auto raise = [&](BodyEvent::Kind kind) {
    BodyEvent e{kind, u.id};
    events->push_back(e);
    return &events->back();
  };

  // Pose detection.
  if (u.detecting) {
    PoseCheck check;
    if (!u.present) check.status = PoseStatus::NoUser;
    else check = checkPsi(u.cloud, u.ground, &u.around);
    if (!check.inPose && check.occluded && u.occludedFrames < kMaxOccludedFrames) {
      // Someone in front: neither held nor given up; wait for the view to clear.
      ++u.occludedFrames;
    } else if (check.inPose) {
      u.occludedFrames = 0;
      if (++u.poseHeld == kPoseHoldFrames) {
        u.inPose = true;
        u.poseSinceCalibration = true;
        u.progressRaised = false;
        raise(BodyEvent::PoseDetected);
      }
    } else {
      u.poseHeld = 0;
      u.occludedFrames = 0;
      if (u.inPose) {
        u.inPose = false;
        raise(BodyEvent::OutOfPose);
      }
      if (!u.progressRaised || u.lastProgress != check.status) {
        u.progressRaised = true;
        u.lastProgress = check.status;
        raise(BodyEvent::PoseInProgress)->poseStatus = check.status;
      }
    }
  }

  // Calibration.
  if (u.calibrating && u.abortRequested) {
    u.calibrating = false;
    raise(BodyEvent::CalibrationEnd)->calibrationStatus = CalibrationStatus::ManualAbort;
  }
  u.abortRequested = false;
  if (u.calibrationRequested) {
    u.calibrationRequested = false;
    u.calibrating = true;
    u.calibrator.start(u.poseSinceCalibration || u.detecting);
    raise(BodyEvent::CalibrationStart);
  }
  if (u.calibrating) {
    CalibrationStatus status = CalibrationStatus::Ok;
    bool done = false;
    if (!u.present) {
      status = CalibrationStatus::NoUser;
      done = true;
    } else if (u.calibrator.addFrame(u.cloud, u.ground, &u.around, u.framesInView)) {
      status = u.calibrator.status();
      done = true;
    }
    if (done) {
      u.calibrating = false;
      u.poseSinceCalibration = false;
      if (status == CalibrationStatus::Ok) {
        u.calibrated = true;
        u.calibratedInPose = u.calibrator.withPose();
        u.dims = u.calibrator.dims();
      }
      raise(BodyEvent::CalibrationEnd)->calibrationStatus = status;
    }
  }

  // Tracking.
  if (u.trackRequested) {
    u.trackRequested = false;
    if (u.calibrated) {
      u.tracking = true;
      u.fitterReady = false;
    }
  }
}

void BodyTracker::Impl::track(UserSlot& u, const DepthFrame& frame, const uint16_t* labels) {
  if (!u.present || !u.cloudValid || u.cloud.points.empty() || !u.blob) {
    // Out of view: keep the last pose but claim nothing about it.
    for (JointEstimate& j : u.smoothed) j.positionConfidence = j.orientationConfidence = 0;
    return;
  }
  u.silhouette.build(frame, labels, *u.blob);
  Observation obs;
  obs.frame = &frame;
  obs.labels = labels;
  obs.user = u.id;
  obs.cloud = &u.cloud;
  obs.silhouette = &u.silhouette;
  obs.ground = u.ground;
  // Extremities from the depth alone, measured from where the model's torso
  // was (the body's centre before the first fit): the way back for a limb
  // or a whole fit that was lost.
  u.detector.detect(frame, labels, *u.blob, u.fitterReady ? u.fitter.torso() : u.blob->centerOfMass,
                    &u.extremities);
  if (!u.fitterReady) {
    // Most of the pose's tests passed (an arm beyond the border, say): the
    // arms are up, whatever calibration made of it.
    const StartPose start = checkPsi(u.cloud, u.ground, &u.around).score >= kPsiStartScore ? StartPose::Psi
                                                                                           : StartPose::ArmsDown;
    u.fitter.init(u.dims, start, obs, &u.extremities);
    u.fitterReady = true;
    u.badFits = 0;
  } else if (!u.fitter.fit(obs, kFitIterations, &u.extremities)) {
    if (++u.badFits >= kLostFitFrames) {
      u.detector.detect(frame, labels, *u.blob, u.blob->centerOfMass, &u.extremities);
      u.fitter.init(u.dims, StartPose::ArmsDown, obs, &u.extremities, true);
      u.badFits = 0;
    }
  } else {
    u.badFits = 0;
  }
  u.fitter.estimate(obs, &u.raw);

  float dt = kDefaultFrameS;
  if (u.haveSkeleton && frame.timestampUs > u.lastTimestampUs)
    dt = float(frame.timestampUs - u.lastTimestampUs) * 1e-6f;
  u.lastTimestampUs = frame.timestampUs;
  for (int j = 0; j < kJointCount; ++j) {
    JointEstimate& out = u.smoothed[j];
    const JointEstimate& in = u.raw[j];
    out = in;
    if (!active[j]) {
      out.positionConfidence = out.orientationConfidence = 0;
      continue;
    }
    out.position.x = u.filters[j][0].filter(in.position.x, dt, filterParams);
    out.position.y = u.filters[j][1].filter(in.position.y, dt, filterParams);
    out.position.z = u.filters[j][2].filter(in.position.z, dt, filterParams);
  }
  u.haveSkeleton = true;
}

void BodyTracker::userLost(UserId user) {
  auto& v = impl_->users;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& u) { return u->id == user; }), v.end());
}

void BodyTracker::startPoseDetection(UserId user) {
  UserSlot* u = impl_->get(user);
  u->detecting = true;
  u->poseHeld = 0;
  u->inPose = false;
  u->progressRaised = false;
}
void BodyTracker::stopPoseDetection(UserId user) {
  if (UserSlot* u = impl_->find(user)) u->detecting = false;
}
void BodyTracker::requestCalibration(UserId user, bool force) {
  UserSlot* u = impl_->get(user);
  if (u->calibrating && !force) return;  // already running; a forced request starts over
  u->calibrating = false;
  u->calibrationRequested = true;
}
void BodyTracker::abortCalibration(UserId user) {
  UserSlot* u = impl_->find(user);
  if (!u) return;
  u->calibrationRequested = false;
  if (u->calibrating) u->abortRequested = true;
}
void BodyTracker::startTracking(UserId user) {
  UserSlot* u = impl_->find(user);
  if (u && u->calibrated) u->trackRequested = true;
}
void BodyTracker::stopTracking(UserId user) {
  if (UserSlot* u = impl_->find(user)) u->stopTrackingNow();
}
void BodyTracker::reset(UserId user) {
  UserSlot* u = impl_->find(user);
  if (!u) return;
  u->stopTrackingNow();
  u->calibrated = u->calibrationRequested = u->calibrating = u->abortRequested = false;
  u->detecting = u->inPose = u->poseSinceCalibration = false;
}

bool BodyTracker::isCalibrated(UserId user) const {
  const UserSlot* u = impl_->find(user);
  return u && u->calibrated;
}
bool BodyTracker::isCalibrating(UserId user) const {
  const UserSlot* u = impl_->find(user);
  return u && (u->calibrating || u->calibrationRequested);
}
bool BodyTracker::isTracking(UserId user) const {
  const UserSlot* u = impl_->find(user);
  return u && u->tracking;
}

bool BodyTracker::saveCalibration(UserId user, std::vector<uint8_t>* out) const {
  const UserSlot* u = impl_->find(user);
  if (!u || !u->calibrated || !out) return false;
  out->resize(dimsByteSize());
  dimsToBytes(u->dims, out->data());
  return true;
}
bool BodyTracker::loadCalibration(UserId user, const uint8_t* data, size_t size) {
  BodyDims d;
  if (!dimsFromBytes(data, size, &d)) return false;
  UserSlot* u = impl_->get(user);
  u->dims = d;
  u->calibrated = true;
  u->calibratedInPose = false;
  return true;
}

void BodyTracker::setSmoothing(float factor) {
  impl_->smoothing = std::clamp(factor, 0.0f, 1.0f);
  impl_->filterParams = oneEuroForFactor(impl_->smoothing);
}
float BodyTracker::smoothing() const { return impl_->smoothing; }
void BodyTracker::setActiveJoints(const bool active[kJointCount]) {
  std::copy(active, active + kJointCount, impl_->active);
}

const SkeletonEstimate* BodyTracker::skeleton(UserId user) const {
  const UserSlot* u = impl_->find(user);
  return u && u->tracking && u->haveSkeleton ? &u->smoothed : nullptr;
}

}  // namespace skeltrack

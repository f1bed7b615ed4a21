// BodyTracker: the per-user state machine of the skeleton stages (pose
// detection -> calibration -> tracking) and the events it raises. The stages
// themselves live in pose.cpp, calibration.cpp, fit.cpp and smoothing.cpp.
#include "body.h"

#include <algorithm>
#include <cmath>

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
// A tracked arm whose hand is this near the pose's raised hand has caught up
// with the pose (the pose's shape is drawn at average proportions).
constexpr float kPsiArmCaughtUpMm = 250;
// Consecutive frames the model may fail to explain the points before it is
// placed anew on the person.
constexpr int kLostFitFrames = 3;
constexpr float kClothTwinGapMm = 20;  // legs read further apart than this: one stands out of place (a stride)
// A placement that measured the clothing again replaces the fit only when it
// explains the points clearly better: kept when merely no worse, coats lost
// 1 to 2.6 mm (a re-placement mid-walk, once a swap).
constexpr float kClothRetryEnergyShare = 0.9f;
// Frames after a calibration taken walking in on which the clothing is read
// again (readWalkingCloth): two seconds, a few strides; the reading costs
// about a placement per frame, so it does not go on while tracking.
constexpr int kWalkClothFrames = 60;
// A user seen at less than this share of their usual size (area facing the
// sensor) is mostly hidden behind someone: the fit holds the last pose rather
// than pulling the whole body onto the sliver still seen...
constexpr float kHiddenShare = 0.3f;
// ...and starts afresh once this share shows again.
constexpr float kWholeAgainShare = 0.7f;
// Per frame: how fast the usual size forgets (people turn and bend).
constexpr float kUsualAreaDecay = 0.995f;
// Someone passing in front eats into the person over several frames before
// the rest counts as hidden, and the fit on the shrinking part slides off
// (a hand on the passer, a foot thrown 0.6 m); the pose held is the last one
// fitted while this share of the usual size still showed...
constexpr float kWholeShare = 0.8f;
// ...if that was at most this many frames before (a fifth of a second: the
// person has hardly moved since; an older pose is further off than the fit).
constexpr int kWholeLookbackFrames = 6;
// Frame interval assumed when the depth node gives no usable timestamps.
constexpr float kDefaultFrameS = 1.0f / 30;
// Users kept before the first frame allocates more (the server shows three;
// six at once is the supported minimum).
constexpr size_t kReservedUsers = 16;

// Leaving and coming back through a side of the view. Once only about a
// third of a person's silhouette area (as last seen clear of the sides) is
// in view, the points left no longer hold the body: fitting them drags it onto
// the sliver. The last pose is then carried along with the visible edge as an
// inference, and the fit starts afresh once the person is back in view.
constexpr float kSliverAreaShare = 0.35f;
// Share of that area in view before a person coming back through a side is
// fitted again: a fit started on a half body settles slowly.
constexpr float kResumeAreaShare = 0.5f;
// ...or this share once the top of the head is in view (the visible part
// reaches this share of the person's height): the head is on the body's
// centre line, so the trunk is in view and the fit starts on it.
constexpr float kResumeHeadInAreaShare = 0.3f;
constexpr float kHeadInViewShare = 0.93f;
// Weight of each frame clear of the sides in the remembered area (about a
// second's memory: Psi, walking and standing average out).
constexpr float kFullAreaRate = 0.05f;
// Frames out of view after which the last pose says nothing about the person
// coming back: the fit starts afresh instead of from it.
constexpr int kStaleAfterAbsentFrames = 5;
// Someone partly beyond a side is leaving (or coming back) while the area in
// view shrinks (or grows) by this share over kTrendFrames...
constexpr float kTrendShare = 0.1f;
constexpr int kTrendFrames = 3;
// ...and stays there once it has done neither for this many frames: what is
// seen of them is then fitted, however little.
constexpr int kSteadyFrames = 6;
// Furthest an arm joint's outline is moved ahead of the fit, mm: about the
// swing of a hand per frame at 30 fps.
constexpr float kMaxArmStepMm = 150;
// A user this close to the image's left or right side is at that side
// (pixels at 640 wide; scaled with the frame's width).
constexpr int kSideMarginPx = 8, kSideMarginWidthPx = 640;

// The user's silhouette area in mm^2 at the depth of its centre of mass: what
// is seen of the body, whatever its distance.
float silhouetteAreaMm2(const Camera& c, const UserBlob& b) {
  if (b.centerOfMass.z <= 0) return 0;
  const float mmPerPxX = float(std::tan(c.fovH / 2) * 2 * b.centerOfMass.z / c.width);
  const float mmPerPxY = float(std::tan(c.fovV / 2) * 2 * b.centerOfMass.z / c.height);
  return float(b.pixels) * mmPerPxX * mmPerPxY;
}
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
  bool psiUnasked = false;            // calibrating without the pose, yet in it this frame
  bool psiTracked = false;            // tracked and holding the pose this frame
  PoseCheck psiCheck;                 // ...and what of it is hidden (valid with psiTracked)

  // Calibration.
  bool calibrationRequested = false;
  bool calibrating = false;
  bool abortRequested = false;
  Calibrator calibrator;
  bool calibrated = false;
  bool calibratedInPose = false;
  BodyDims dims;
  // Calibrated without the pose from what was seen by the deadline (walking
  // in), with clothing the first placement could not read (fit.h,
  // clothingDoubtful): measured again once the person stands still, and the
  // model placed anew, its clothing measured on the still person.
  bool refining = false;
  Calibrator refiner;
  bool measureClothingAgain = false;  // the next placement measures the clothing
  bool measuredStill = false;         // the dims were measured standing still without the pose
  bool clothingRetried = false;       // remeasureClothing found both legs read alike
  // Calibrated while walking in without the pose: the clothing is read again
  // on each of the first tracked frames (readWalkingCloth), and each capsule
  // padded by its second-highest reading so far.
  int walkClothFrames = 0;               // frames left to read it
  float clothTop[kCapsuleCount][2] = {};  // each capsule's highest and second-highest reading, mm
  float bellyTop[2] = {};

  // Tracking.
  bool trackRequested = false;
  bool tracking = false;
  bool fitterReady = false;
  bool fittedBefore = false;  // the fitter was placed since tracking started
  int badFits = 0;
  float usualArea = 0;      // the largest silhouette area lately, mm^2, slowly forgotten
  bool hidden = false;      // mostly hidden: the pose is held
  SkeletonEstimate lastWhole{};  // the last fit while the person showed whole (kWholeShare)
  int sinceWhole = kWholeLookbackFrames + 1;  // frames fitted since lastWhole; beyond the lookback: none
  SkeletonFitter fitter;
  SkeletonFitter trial;  // remeasureClothing's placement, kept when it reads better
  ExtremityDetector detector;
  Extremities extremities;
  SkeletonEstimate raw{};
  SkeletonEstimate rawBefore{};  // the frame before's fit, for the arms' motion
  bool rawBeforeValid = false;   // rawBefore is the same fit's, one frame before raw
  uint32_t rawFrameId = 0;       // the depth frame raw was fitted to
  SkeletonEstimate smoothed{};
  bool haveSkeleton = false;
  // Leaving and coming back through a side (see kSliverAreaShare).
  float fullAreaMm2 = 0;     // silhouette area while clear of the sides, 0 = not yet seen so
  int absentFrames = 0;      // consecutive frames out of view
  bool rawCurrent = false;   // raw holds a pose of this person from the last frame
  bool carrying = false;     // raw is carried along, not fitted
  Vec3 edgeMm;               // the visible part's inner edge, for carrying
  float areaBefore[kTrendFrames] = {};  // silhouette areas of the last frames, mm^2 (ring)
  int areaAt = 0;            // the oldest entry of areaBefore
  int steadyFrames = 0;      // partly out of view, neither leaving nor coming back
  bool staysPartlyOut = false;  // stopped partly out of view: fitted until back in whole
  OneEuroFilter filters[kJointCount][3];
  uint64_t lastTimestampUs = 0;

  UserSlot() { cloud.reserve(); }
  void stopTrackingNow() {
    tracking = trackRequested = fitterReady = fittedBefore = haveSkeleton = hidden = false;
    rawCurrent = carrying = staysPartlyOut = false;
    sinceWhole = kWholeLookbackFrames + 1;
    badFits = 0;
    usualArea = 0;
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
  bool carryAlong(UserSlot& u, const DepthFrame& frame, float area);
  void fitFrame(UserSlot& u, const DepthFrame& frame, const uint16_t* labels);
  void holdHiddenPsiArm(UserSlot& u);
  bool overlapsAnother(const UserSlot& u) const;
  void remeasureClothing(UserSlot& u, const Observation& obs);
  void readWalkingCloth(UserSlot& u, const Observation& obs);
  const std::vector<UserBlob>* frameUsers = nullptr;  // this update's users, while in update()
  const uint8_t* unfitted = nullptr;                   // this update's, while in update()
  void filterRaw(UserSlot& u, const DepthFrame& frame);
};

BodyTracker::BodyTracker() : impl_(std::make_unique<Impl>()) {}
BodyTracker::~BodyTracker() = default;

void BodyTracker::update(const DepthFrame& frame, const uint16_t* labels, const std::vector<UserBlob>& users,
                         const Plane& floor, std::vector<BodyEvent>* events, const uint8_t* unfitted) {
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
      extractUserCloud(frame, labels, blob, &u->cloud, unfitted);
      u->ground = groundFor(floor, u->cloud);
      u->cloudValid = true;
    }
  }
  impl_->frameUsers = &users;
  impl_->unfitted = unfitted;
  for (auto& u : impl_->users) {
    impl_->frameFor(*u, events);
    if (u->tracking) impl_->track(*u, frame, labels);
    u->blob = nullptr;
  }
  impl_->frameUsers = nullptr;
  impl_->unfitted = nullptr;
}

// The clothing first read on a stride (fit.h, clothingDoubtful; one leg read
// far more than the other), for someone who walks on: a placement tried each frame, kept once it reads both legs
// alike within bounds and explains the points clearly better than the fit
// (kClothRetryEnergyShare). A still run may never come (someone walking among
// others), and until then the fit slid the legs forward into the coat.
void BodyTracker::Impl::remeasureClothing(UserSlot& u, const Observation& obs) {
  if (u.cloud.cutLeft || u.cloud.cutRight || u.cloud.cutBottom || overlapsAnother(u)) return;
  u.trial = u.fitter;
  u.trial.init(u.dims, StartPose::ArmsDown, obs, &u.extremities, false);
  if (u.trial.clothingTwinGapMm() > kClothTwinGapMm) return;
  if (u.trial.energy(obs) > kClothRetryEnergyShare * u.fitter.energy(obs)) return;
  u.fitter = u.trial;
  u.clothingRetried = true;
}

// A coat read on someone walking in is read thin: mid-stride the settled
// trunk leans back onto it, or a leg stands forward and the twins' smaller
// reading keeps little (a heavy coat read 20/35 mm over the hips and upper
// thighs walking, 30/60 in the pose). Read again on the following frames,
// settled upright too as for someone standing still; each capsule is padded
// by its second-highest reading, as the highest may catch the hem swinging off.
void BodyTracker::Impl::readWalkingCloth(UserSlot& u, const Observation& obs) {
  --u.walkClothFrames;
  if (u.cloud.cutLeft || u.cloud.cutRight || u.cloud.cutBottom) return;
  u.trial = u.fitter;
  u.trial.init(u.dims, StartPose::ArmsDown, obs, &u.extremities, false, true);
  float mm[kCapsuleCount], belly = 0;
  u.trial.clothing(mm, &belly);
  auto keep = [](float (&top)[2], float v) {
    if (v > top[0]) top[1] = top[0], top[0] = v;
    else if (v > top[1]) top[1] = v;
  };
  for (int c = 0; c < kCapsuleCount; ++c) {
    keep(u.clothTop[c], mm[c]);
    mm[c] = u.clothTop[c][1];
  }
  keep(u.bellyTop, belly);
  u.fitter.setClothing(mm, u.bellyTop[1]);
}

bool BodyTracker::Impl::overlapsAnother(const UserSlot& u) const {
  if (!frameUsers || !u.blob) return false;
  for (const UserBlob& b : *frameUsers)
    if (b.id != u.id && b.minX <= u.blob->maxX && b.maxX >= u.blob->minX) return true;
  return false;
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
    u.refining = false;
    u.calibrator.start(u.poseSinceCalibration || u.detecting);
    raise(BodyEvent::CalibrationStart);
  }
  // Someone calibrated without the pose may hold it all the same (people
  // side by side with their forearms crossed): its outline then gives them
  // their arms in the user stages (bodyOutlines), as on the pose's path.
  u.psiUnasked = u.calibrating && u.present && u.cloudValid && !u.poseSinceCalibration && !u.detecting &&
                 checkPsi(u.cloud, u.ground, &u.around).inPose;
  // Someone tracked who raises the pose beside a neighbour doing the same:
  // the model's arms may still hang while the forearms rise side by side, so
  // the pose's arms hold their pixels until the fit has caught up.
  u.psiTracked = false;
  if (u.tracking && u.present && u.cloudValid && !u.carrying && !u.hidden) {
    u.psiCheck = checkPsi(u.cloud, u.ground, &u.around);
    u.psiTracked = u.psiCheck.inPose;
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
        u.refining = !u.calibratedInPose && !u.calibrator.fromStill();
        u.measuredStill = !u.calibratedInPose && u.calibrator.fromStill();
        if (u.refining) u.refiner.startRefining(u.dims);
        u.clothingRetried = false;
        u.walkClothFrames = !u.calibratedInPose && !u.calibrator.fromStill() ? kWalkClothFrames : 0;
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
    u.sinceWhole = kWholeLookbackFrames + 1;
    if (++u.absentFrames >= kStaleAfterAbsentFrames) {
      u.fitterReady = false;
      u.rawCurrent = u.carrying = u.staysPartlyOut = false;
    }
    std::fill(std::begin(u.areaBefore), std::end(u.areaBefore), 0.0f);
    return;
  }
  u.absentFrames = 0;
  const float area = silhouetteAreaMm2(frame.camera, *u.blob);
  u.usualArea = std::max(area, u.usualArea * kUsualAreaDecay);
  if (carryAlong(u, frame, area)) {
    u.hidden = false;
    u.sinceWhole = kWholeLookbackFrames + 1;
    filterRaw(u, frame);
    return;
  }
  // Someone passing in front: hold the pose while the user is mostly
  // hidden (the last one fitted on the person whole, kWholeShare), and place
  // the model anew when they show again.
  if (u.fitterReady && !u.hidden && area < kHiddenShare * u.usualArea) {
    u.hidden = true;
    if (u.sinceWhole <= kWholeLookbackFrames) {
      u.raw = u.lastWhole;
      filterRaw(u, frame);
    }
    u.sinceWhole = kWholeLookbackFrames + 1;
  }
  if (u.hidden) {
    if (area < kWholeAgainShare * u.usualArea) {
      // The held pose is an inference; after a few frames out of view (the
      // user stages lost the sliver) it is still the person's last pose.
      for (int j = 0; j < kJointCount; ++j) {
        JointEstimate& s = u.smoothed[size_t(j)];
        s.positionConfidence = u.rawCurrent && active[j] ? std::min(u.raw[size_t(j)].positionConfidence, 0.5f) : 0.0f;
        s.orientationConfidence = 0;
      }
      return;
    }
    u.hidden = false;
    u.fitterReady = false;
  }
  if (u.refining && u.fitterReady && !u.fitter.clothingDoubtful()) u.refining = false;
  if (u.refining && u.fitterReady && u.refiner.addFrame(u.cloud, u.ground, &u.around, u.framesInView)) {
    u.refining = false;
    if (u.refiner.status() == CalibrationStatus::Ok) {
      u.dims = u.refiner.dims();
      u.fitterReady = false;
      u.measureClothingAgain = true;
      u.measuredStill = true;
    }
  }
  fitFrame(u, frame, labels);
  if (area >= kWholeShare * u.usualArea) {
    u.lastWhole = u.raw;
    u.sinceWhole = 0;
  } else {
    ++u.sinceWhole;
  }
  filterRaw(u, frame);
}

// A sliver of the person at a side of the view: carries the last pose along
// with the visible part's inner edge instead of fitting. False when the
// person is in view enough to fit.
bool BodyTracker::Impl::carryAlong(UserSlot& u, const DepthFrame& frame, float area) {
  const UserBlob& b = *u.blob;
  // Near a side rather than touching it: the last bits of someone leaving
  // come loose from the border in the noise.
  const int margin = kSideMarginPx * frame.camera.width / kSideMarginWidthPx;
  const bool nearLeft = b.minX <= margin, nearRight = b.maxX >= frame.camera.width - 1 - margin;
  const bool sideCut = nearLeft != nearRight;  // at both sides: near the sensor, not leaving
  const bool small = u.fullAreaMm2 > 0 && area < kSliverAreaShare * u.fullAreaMm2;
  if (!b.cutLeft && !b.cutRight && !small)
    u.fullAreaMm2 = u.fullAreaMm2 > 0 ? u.fullAreaMm2 + kFullAreaRate * (area - u.fullAreaMm2) : area;
  const float before = u.areaBefore[u.areaAt];
  u.areaBefore[u.areaAt] = area;
  u.areaAt = (u.areaAt + 1) % kTrendFrames;
  const bool shrinking = before > 0 && area < (1 - kTrendShare) * before;
  const bool growing = before > 0 && area > (1 + kTrendShare) * before;
  float share = u.rawCurrent ? kSliverAreaShare : kResumeAreaShare;
  if (!u.rawCurrent && area >= kResumeHeadInAreaShare * u.fullAreaMm2 && area < share * u.fullAreaMm2) {
    // Coming back with the head already in view: the trunk is in view too.
    float topMm = 0;
    for (const Vec3& p : u.cloud.points) topMm = std::max(topMm, u.ground.height(p));
    if (topMm >= kHeadInViewShare * u.dims.height) share = kResumeHeadInAreaShare;
  }
  auto fitInstead = [&u]() {
    if (u.carrying) u.fitterReady = false;  // the fitter's pose is stale: start afresh
    u.carrying = false;
    u.steadyFrames = 0;
    return false;
  };
  if (!sideCut || u.fullAreaMm2 <= 0 || area >= share * u.fullAreaMm2) {
    u.staysPartlyOut = false;
    return fitInstead();
  }
  // Partly beyond a side. Carried only while leaving, unknown only while
  // coming back: someone who stops there is fitted on what is seen.
  if (u.staysPartlyOut) return fitInstead();
  if (u.rawCurrent && !u.carrying && !shrinking) return false;
  u.steadyFrames = (u.rawCurrent ? shrinking : growing) ? 0 : u.steadyFrames + 1;
  if (u.steadyFrames >= kSteadyFrames) {
    // The fit goes on from where it stopped (a fresh start on part of a
    // body does worse than a pose a few frames old).
    u.staysPartlyOut = true;
    u.carrying = false;
    u.steadyFrames = 0;
    return false;
  }
  // The inner edge: the visible part's side away from the border, at the depth of its points.
  const float edgePx = nearRight ? float(b.minX) : float(b.maxX + 1);
  const float z = u.cloud.centroid.z;
  const Vec3 edge = frame.camera.toWorld(edgePx, 0.5f * float(b.minY + b.maxY), z);
  if (!u.rawCurrent) {
    // Back in view as a sliver: nothing is known of the rest yet.
    for (JointEstimate& j : u.raw) j.positionConfidence = j.orientationConfidence = 0;
    u.carrying = false;
    u.fitterReady = false;
    return true;
  }
  if (u.carrying) {
    const Vec3 shift{edge.x - u.edgeMm.x, 0, edge.z - u.edgeMm.z};
    for (JointEstimate& j : u.raw) j.position = j.position + shift;
  }
  u.carrying = true;
  u.edgeMm = edge;
  // Inferred where the joint is in the view, unknown beyond it.
  for (JointEstimate& j : u.raw) {
    float px = -1, py = -1;
    if (j.position.z > 0) frame.camera.toImage(j.position, &px, &py);
    const bool inView = j.position.z > 0 && px >= 0 && py >= 0 && px < frame.camera.width && py < frame.camera.height;
    j.positionConfidence = inView ? 0.5f : 0.0f;
    j.orientationConfidence = 0;
  }
  return true;
}

void BodyTracker::Impl::fitFrame(UserSlot& u, const DepthFrame& frame, const uint16_t* labels) {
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
  // or a whole fit that was lost. Without the grown feet: the model has no
  // foot, so a toe's tip reads as an end it does not explain and limbs were
  // re-seated onto it (measured on the tuning scenes).
  u.detector.detect(frame, labels, *u.blob, u.fitterReady ? u.fitter.torso() : u.blob->centerOfMass,
                    &u.extremities, unfitted);
  const bool continued = u.fitterReady;  // from the last frame's pose, not placed afresh
  if (!u.fitterReady) {
    // Most of the pose's tests passed (an arm beyond the border, say): the
    // arms are up, whatever calibration made of it. Someone placed anew
    // while partly beyond a side (coming back in) is not in the pose: the
    // half seen passes the tests whatever the arms do.
    const bool sideCut = u.cloud.cutLeft || u.cloud.cutRight;
    const bool psi = (!u.fittedBefore || !sideCut) && checkPsi(u.cloud, u.ground, &u.around).score >= kPsiStartScore;
    // Placed anew, the person keeps the clothing measured at the first
    // placement: half a body or a walking one measures it wrong (unless the
    // person was measured again standing still).
    const bool measures = !u.fittedBefore || u.measureClothingAgain;
    u.fitter.init(u.dims, psi ? StartPose::Psi : StartPose::ArmsDown, obs, &u.extremities,
                  !measures, u.measuredStill);
    if (measures) {
      // The placement's own reading is the first of the walking ones.
      float mm[kCapsuleCount], belly = 0;
      u.fitter.clothing(mm, &belly);
      for (int c = 0; c < kCapsuleCount; ++c) u.clothTop[c][0] = u.clothTop[c][1] = mm[c];
      u.bellyTop[0] = u.bellyTop[1] = belly;
      if (u.measuredStill) u.walkClothFrames = 0;
    }
    u.fittedBefore = true;
    u.measureClothingAgain = false;
    u.fitterReady = true;
    u.badFits = 0;
  } else {
    holdHiddenPsiArm(u);
    if (u.fitter.fit(obs, kFitIterations, &u.extremities)) {
      u.badFits = 0;
      // Up again from a squat or bend the model was placed bent for: placed
      // anew standing, as the bent fit's arms are anywhere; not while someone
      // else overlaps them in the view, where a fresh placement's outline
      // once handed the person's pixels to the one passing in front.
      if (u.fitter.stoodUp() && !overlapsAnother(u)) u.fitter.init(u.dims, StartPose::ArmsDown, obs, &u.extremities, true);
      else if (u.refining && !u.clothingRetried && u.fitter.clothingDoubtful() &&
               u.fitter.clothingTwinGapMm() > kClothTwinGapMm)
        remeasureClothing(u, obs);
      else if (u.walkClothFrames > 0)
        readWalkingCloth(u, obs);
    } else if (u.fitter.risen() || u.fitter.sinking()) {
      // Rising from it: placed again at once, before the arms swing up onto
      // the rising head; going down into one, before the fit slides onto the cloth.
      u.fitter.recover(u.dims, obs, &u.extremities);
      u.badFits = 0;
    } else if (++u.badFits >= kLostFitFrames) {
      // Placed afresh, the model is put on the person's ends, the grown feet
      // with them (without them the fit under a sensor looking down was 2 to
      // 5 mm worse on the tuning scenes).
      u.detector.detect(frame, labels, *u.blob, u.blob->centerOfMass, &u.extremities);
      u.fitter.recover(u.dims, obs, &u.extremities);
      u.badFits = 0;
    }
  }
  u.rawBefore = u.raw;
  u.rawBeforeValid = continued && u.rawCurrent && !u.carrying && frame.frameId == u.rawFrameId + 1;
  u.rawFrameId = frame.frameId;
  u.fitter.estimate(obs, &u.raw);
  u.rawCurrent = true;
}

void BodyTracker::Impl::holdHiddenPsiArm(UserSlot& u) {
  // Holding the pose with one arm behind someone nearer: that arm has nothing
  // to fit and, left free, falls onto whatever the fit finds; the pose says
  // where it is.
  // An arm beyond a side of the view counts as hidden to the pose's check
  // too, but it may do anything there: the border hold keeps it instead.
  if (!u.psiTracked || u.psiCheck.hidden[0] == u.psiCheck.hidden[1] || !u.rawCurrent) return;
  if (u.cloud.cutLeft || u.cloud.cutRight) return;
  FrontalView v;
  if (!frontalView(u.cloud, u.ground, &v)) return;
  const int hiddenSide = u.psiCheck.hidden[0] ? 0 : 1;  // 0: the negative side of v.side
  // OpenNI joint ids: left shoulder 6, right 12.
  const float leftSide = v.side(u.raw[5].position) - v.side(u.raw[11].position);
  const bool leftHidden = (leftSide < 0) == (hiddenSide == 0);
  u.fitter.holdArmInPose(leftHidden);
}

void BodyTracker::Impl::filterRaw(UserSlot& u, const DepthFrame& frame) {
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
  u->calibrated = u->calibrationRequested = u->calibrating = u->abortRequested = u->refining = false;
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
  u->refining = false;
  u->measuredStill = false;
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

void BodyTracker::bodyOutlines(std::vector<BodyOutline>* out) const {
  out->clear();
  for (const auto& u : impl_->users) {
    // Someone holding the pose but not yet tracked: the pose's own shape
    // (upper arms sideways, forearms up) at average proportions for their
    // height, so the arms they hold out are theirs while they calibrate.
    const bool posing = u->cloudValid && (u->poseHeld > 0 || u->inPose || (u->calibrating && u->poseSinceCalibration) ||
                                          u->psiUnasked);
    if (!u->tracking && posing) {
      BodyOutline o;
      if (psiOutline(u->cloud, u->ground, u->calibrated ? &u->dims : nullptr, &o)) {
        o.user = u->id;
        out->push_back(o);
      }
      continue;
    }
    // A carried or held pose is not where the person is now.
    if (!u->tracking || !u->haveSkeleton || !u->rawCurrent || u->carrying || u->hidden) continue;
    const BodyDims& d = u->dims;
    auto at = [&](int joint) { return u->raw[size_t(joint - 1)].position; };
    // The arms where they will be if they go on as they moved: an arm swung
    // past a neighbour's moves further than the claim's margin in a frame.
    auto ahead = [&](int joint) {
      const Vec3 p = at(joint);
      if (!u->rawBeforeValid) return p;
      const Vec3 v = p - u->rawBefore[size_t(joint - 1)].position;
      const float n = norm(v);
      return n > kMaxArmStepMm ? p + v * (kMaxArmStepMm / n) : p + v;
    };
    // OpenNI joint ids: head 1, neck 2, waist 4, left shoulder 6, elbow 7,
    // hand 9, right 12, 13, 15; left hip 17, knee 18, foot 20, right 21, 22, 24.
    BodyOutline o;
    o.user = u->id;
    const float hand = std::max(d.forearmRadius, 0.5f * d.wristToHand);
    o.capsules[0] = {at(6), ahead(7), d.armRadius};
    o.capsules[1] = {ahead(7), ahead(9), hand};
    o.capsules[2] = {at(12), ahead(13), d.armRadius};
    o.capsules[3] = {ahead(13), ahead(15), hand};
    o.capsules[4] = {at(1), at(2), d.headRadius};
    o.capsules[5] = {at(2), at(4), d.chestHalfWidth};
    o.capsules[6] = {at(6), at(12), d.armRadius};
    o.capsules[7] = {at(17), at(18), d.thighRadius};
    o.capsules[8] = {at(18), at(20), d.shinRadius};
    o.capsules[9] = {at(21), at(22), d.thighRadius};
    o.capsules[10] = {at(22), at(24), d.shinRadius};
    // An arm the model still holds down while the person holds the pose:
    // the pose's arm on that side claims the pixels until the fit catches up.
    BodyOutline pose;
    if (u->psiTracked && psiOutline(u->cloud, u->ground, &d, &pose)) {
      for (int arm = 0; arm < 2; ++arm) {
        const Vec3 shoulder = at(arm == 0 ? 6 : 12);
        const int side = norm(pose.capsules[0].a - shoulder) < norm(pose.capsules[2].a - shoulder) ? 0 : 1;
        if (norm(at(arm == 0 ? 9 : 15) - pose.capsules[2 * side + 1].b) < kPsiArmCaughtUpMm) continue;
        o.capsules[2 * arm] = pose.capsules[2 * side];
        o.capsules[2 * arm + 1] = pose.capsules[2 * side + 1];
      }
    }
    out->push_back(o);
  }
}

}  // namespace skeltrack

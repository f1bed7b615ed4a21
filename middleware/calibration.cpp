// Body dimensions from a quarter second of frames.
#include "calibration.h"

#include <algorithm>
#include <cmath>

#include "pose.h"

namespace skeltrack {

namespace {
// Share of the frames that may be bad (noise, a blink of the segmentation)
// before the calibration fails for that reason.
constexpr int kMaxBadFrames = kCalibrationFrames / 4;
// A person is 1.0 to 2.3 m tall.
constexpr float kMinHeightMm = 1000, kMaxHeightMm = 2300;
// Facing the sensor, a body is at least this wide at chest height (side-on
// it is about a chest's depth).
constexpr float kMinFrontalWidthMm = 250;
// Share of the height by which the highest point seen falls short of the
// head's top (measured on the tuning scenes: 0.9 to 1.3 %).
constexpr float kHeadTopLoss = 0.01f;
// Weight of the arm lengths measured in the pose against those that follow
// from the height: about the ratio of the population's spread (4 % of the
// length) to the measurement's (6 to 9 %, biased short by the lost edges).
constexpr float kArmMeasurementWeight = 0.3f;

float median(float* v, int n) {
  std::sort(v, v + n);
  return n % 2 ? v[n / 2] : 0.5f * (v[n / 2 - 1] + v[n / 2]);
}
}  // namespace

void Calibrator::start(bool withPose) {
  *this = Calibrator();
  withPose_ = withPose;
}

bool Calibrator::addFrame(const UserCloud& cloud, const Ground& ground) {
  ++frames_;
  FrontalView v;
  const bool sideCut = cloud.cutLeft || cloud.cutRight;
  // In the pose, a hand touching the border leaves everything else measurable;
  // without it, a cut body is a body not yet (or no longer) in view.
  const bool poseSeen = withPose_ && (cloud.cutTop || sideCut) && checkPsi(cloud, ground).inPose;
  if (cloud.cutTop && !poseSeen) {
    ++topFov_;
  } else if (sideCut && !poseSeen) {
    ++sideFov_;
  } else if (!frontalView(cloud, ground, &v)) {
    ++unseen_;
  } else {
    const float H = v.headTop;
    // Chest width (lateral extent at 0.62..0.7 of the height, both sides of the centre).
    float lo = 0, hi = 0, reachL = 0, reachR = 0, top = 0;
    for (const Vec3& p : cloud.points) {
      const float h = ground.height(p), s = v.side(p);
      if (h > 0.62f * H && h < 0.70f * H) {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }
      if (h > 0.74f * H && h < 0.86f * H) {
        if (s < 0) reachL = std::max(reachL, -s);
        else reachR = std::max(reachR, s);
      }
      if (std::fabs(s) > 0.15f * H) top = std::max(top, h);
    }
    bool ok = H >= kMinHeightMm && H <= kMaxHeightMm;
    if (withPose_) {
      if (!checkPsi(cloud, ground).inPose) ok = false, ++notInPose_;
    } else if (!ok || hi - lo < kMinFrontalWidthMm) {
      ++notUpright_;
      ok = false;
    }
    if (ok) {
      height_[measured_] = H;
      chest_[measured_] = hi - lo;
      // A cut side shortens the reach; the other side then stands for both.
      reach_[measured_] = cloud.cutLeft == cloud.cutRight ? 0.5f * (reachL + reachR)
                          : cloud.cutLeft ? (v.lateral.x > 0 ? reachR : reachL)
                                          : (v.lateral.x > 0 ? reachL : reachR);
      raise_[measured_] = top;
      ++measured_;
    }
  }
  if (frames_ < kCalibrationFrames) return false;
  finish();
  return true;
}

void Calibrator::finish() {
  if (topFov_ > kMaxBadFrames) status_ = CalibrationStatus::TopFov;
  else if (sideFov_ > kMaxBadFrames) status_ = CalibrationStatus::SideFov;
  else if (notInPose_ > kMaxBadFrames) status_ = CalibrationStatus::Pose;
  else if (notUpright_ + unseen_ > kMaxBadFrames || measured_ == 0) status_ = CalibrationStatus::Torso;
  else status_ = CalibrationStatus::Ok;
  if (status_ != CalibrationStatus::Ok) return;

  // The highest point seen lies below the top of the head: the camera looks
  // at the head's curve from the front, and the depth edge loses a pixel or two.
  const float H = median(height_, measured_) * (1 + kHeadTopLoss);
  dims_ = dimsFromHeight(H);
  if (withPose_) {
    // In the pose the elbows mark the arm's reach at shoulder height and the
    // fingertips the top of the raised forearms.
    const float reach = median(reach_, measured_);   // centre line to the elbow's outside
    const float raise = median(raise_, measured_);   // fingertip height
    const float upperArm = reach - dims_.shoulderHalfWidth - dims_.forearmRadius;
    const float defaultHand = dims_.forearm + dims_.wristToHand + dims_.handToTip;
    const float hand = raise - (dims_.legLength + dims_.spine - dims_.shoulderDrop) - dims_.forearmRadius;
    // Reading a length off the silhouette's extremes is noisier than the
    // spread of arm lengths among adults of one height (loose sleeves, a
    // pose held not quite square, the edge pixels the camera loses), so the
    // measurement moves the proportional length only part of the way, and
    // only where it is plausible at all.
    if (upperArm > 0.6f * dims_.upperArm && upperArm < 1.4f * dims_.upperArm)
      dims_.upperArm += kArmMeasurementWeight * (upperArm - dims_.upperArm);
    if (hand > 0.7f * defaultHand && hand < 1.3f * defaultHand) {
      const float k = 1 + kArmMeasurementWeight * (hand / defaultHand - 1);
      dims_.forearm *= k;
      dims_.wristToHand *= k;
      dims_.handToTip *= k;
    }
  }
  // The chest width sets the trunk's girth (the arms are away from it in the
  // pose; without a pose they may touch it, so only widen a little).
  const float chest = median(chest_, measured_);
  float k = chest / (2 * dims_.chestHalfWidth);
  k = std::clamp(k, 0.75f, withPose_ ? 1.6f : 1.15f);
  dims_.chestHalfWidth *= k;
  dims_.flankRadius *= std::sqrt(k);
  dims_.torsoRadius *= std::sqrt(k);
  dims_.thighRadius *= std::sqrt(k);
}

}  // namespace skeltrack

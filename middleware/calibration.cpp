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

  const float H = median(height_, measured_);
  dims_ = dimsFromHeight(H);
  if (withPose_) {
    // In the pose the elbows mark the arm's reach at shoulder height and the
    // fingertips the top of the raised forearms.
    const float reach = median(reach_, measured_);   // centre line to the elbow's outside
    const float raise = median(raise_, measured_);   // fingertip height
    const float upperArm = reach - dims_.shoulderHalfWidth - dims_.forearmRadius;
    const float defaultHand = dims_.forearm + dims_.wristToHand + dims_.handToTip;
    const float hand = raise - (dims_.legLength + dims_.spine - dims_.shoulderDrop) - dims_.forearmRadius;
    // Keep the measurement only where it is plausible (noise, loose clothes).
    if (upperArm > 0.6f * dims_.upperArm && upperArm < 1.4f * dims_.upperArm) dims_.upperArm = upperArm;
    if (hand > 0.7f * defaultHand && hand < 1.3f * defaultHand) {
      const float k = hand / defaultHand;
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

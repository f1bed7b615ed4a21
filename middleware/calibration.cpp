// Body dimensions from a quarter second of frames.
#include "calibration.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

namespace {
// Share of the frames that may be bad (noise, a blink of the segmentation)
// before the calibration fails for that reason.
constexpr int kMaxBadFrames = kCalibrationFrames / 4;
// A person is 1.0 to 2.3 m tall.
constexpr float kMinHeightMm = 1000, kMaxHeightMm = 2300;
// Facing the sensor, a body is at least this share of its height wide at
// chest height (a slim adult's chest below raised arms measures 0.12 to 0.135
// of the height); side-on most people show less than their chest's depth,
// though a heavy build may not, so this is a weak test. Only a calibration
// that has waited for a good view asks for it: one that takes what it has may
// measure a person turned a little (the trunk's width is then clamped in finish()).
constexpr float kMinFrontalWidthShare = 0.115f;
// Nearly still: the centre of the points moves less than this per frame
// (0.3 m/s at 30 fps; walking is about 1 m/s).
constexpr float kStillMmPerFrame = 10;
// Upright: standing at least this share of the tallest seen (bending or
// crouching lowers the head).
constexpr float kUprightShare = 0.97f;
// Share of the height by which the highest point seen falls short of the
// head's top (measured on the tuning scenes: 0.9 to 1.3 %).
constexpr float kHeadTopLoss = 0.01f;
// Half the width of an average trunk in the band the width is measured in
// (0.62 to 0.70 of the height: above the waist, below the armpits), per mm of
// height; narrower than the chest the model's trunk is built with.
constexpr float kWaistBandHalfWidthPerHeight = 0.077f;
// Weight of the arm lengths measured in the pose against those that follow
// from the height: about the ratio of the population's spread (4 % of the
// length) to the measurement's (6 to 9 %, biased short by the lost edges).
constexpr float kArmMeasurementWeight = 0.3f;
// The trunk's depth grows with the chest width read in the pose to this
// power: a broad chest is a deep one, a narrow one flat. At the square root
// the trunk's joints sat 20 to 40 mm in front of heavy people and 5 to 10 mm
// behind slim ones; at the width's full ratio a heavy coat's deep trunk
// rose badly out of bends (on the tuning scenes).
constexpr float kPoseTrunkDepthPower = 0.75f;

// Pixels between the border and the head or trunk for them to count as in view.
constexpr float kCoreMarginPx = 4;

// The head and the trunk (shoulders and hips) lie inside the image: what a
// height and a trunk width are measured from.
bool coreInView(const FrontalView& v, const Ground& g, const UserInFrame* around) {
  if (!around || !around->frame) return false;
  const Camera& c = around->frame->camera;
  const float H = v.headTop;
  const Vec3 points[5] = {v.base + g.up * H,
                          v.base + g.up * (0.8f * H) + v.lateral * (0.12f * H),
                          v.base + g.up * (0.8f * H) - v.lateral * (0.12f * H),
                          v.base + g.up * (0.5f * H) + v.lateral * (0.1f * H),
                          v.base + g.up * (0.5f * H) - v.lateral * (0.1f * H)};
  for (const Vec3& p : points) {
    if (p.z <= 0) return false;
    float px, py;
    c.toImage(p, &px, &py);
    if (px < kCoreMarginPx || px > c.width - kCoreMarginPx || py < kCoreMarginPx) return false;
  }
  return true;
}

// Without the pose the arms hang beside the trunk in the chest band. The
// trunk's side is where the points around the centre line first stop (the gap
// to an arm hanging clear of it); where an arm touches the trunk there is no
// gap, and the band's extent less the arm's width stands for it. A gap is at
// least a bin of this many point spacings wide (less is the sampling grid).
constexpr float kGapSpacings = 1.6f;
constexpr float kMinGapMm = 12;
// A bin holds one or two columns of the sampling grid; one with under a
// fifth of the fullest's points holds only the ragged edge of a gap.
constexpr int kGapShareInverse = 5;
// The width of an arm hanging at the side, in the chest band (about the
// elbow), per mm of height.
constexpr float kHangingArmWidthPerHeight = 0.048f;
// Bins of the lateral profile: +-40 bins of at least 12 mm hold a heavy
// person's band with both arms.
constexpr int kProfileBins = 80;

// Width of the trunk (mm) in the height band [lo, hi) (mm above the floor);
// 0 when the band holds too few points to say.
float trunkWidthBesideArms(const UserCloud& cloud, const Ground& g, const FrontalView& v, float lo, float hi,
                           float spacingMm) {
  const float bin = std::max(kMinGapMm, kGapSpacings * spacingMm);
  int count[kProfileBins] = {};
  int n = 0;
  for (const Vec3& p : cloud.points) {
    const float h = g.height(p);
    if (h < lo || h >= hi) continue;
    const int b = int(std::floor(v.side(p) / bin)) + kProfileBins / 2;
    if (b < 0 || b >= kProfileBins) continue;
    ++count[b];
    ++n;
  }
  if (n < 10) return 0;
  int most = 0;
  for (int c : count) most = std::max(most, c);
  for (int& c : count)
    if (c * kGapShareInverse < most) c = 0;
  const float armMm = kHangingArmWidthPerHeight * v.headTop;
  float edge[2];
  for (int side = 0; side < 2; ++side) {
    const int step = side == 0 ? -1 : 1;
    int b = kProfileBins / 2 + (side == 0 ? -1 : 0), last = -1;
    // The run of occupied bins from the centre line outwards.
    while (b >= 0 && b < kProfileBins && count[b] > 0) last = b, b += step;
    if (last < 0) return 0;
    // Points beyond the gap: an arm hanging clear; the trunk ends at the gap.
    bool beyond = false;
    for (int c = b; c >= 0 && c < kProfileBins; c += step) beyond = beyond || count[c] > 0;
    // The side lies somewhere in the last bin of the run: its middle.
    const float outer = (float(last - kProfileBins / 2) + 0.5f) * bin;
    edge[side] = beyond ? outer : outer - step * armMm;
  }
  return std::max(0.0f, edge[1] - edge[0]);
}

float median(float* v, int n) {
  std::sort(v, v + n);
  return n % 2 ? v[n / 2] : 0.5f * (v[n / 2 - 1] + v[n / 2]);
}
}  // namespace

void Calibrator::start(bool withPose) {
  *this = Calibrator();
  withPose_ = withPose;
}

void Calibrator::startRefining(const BodyDims& provisional) {
  start(false);
  refining_ = true;
  // Measured while walking, the head rides a little lower than standing.
  tallestMm_ = provisional.height / (1 + kHeadTopLoss);
  provisionalHeightMm_ = provisional.height;
}

bool Calibrator::addFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around,
                          int framesInView) {
  return withPose_ ? addPoseFrame(cloud, ground, around) : addStandingFrame(cloud, ground, around, framesInView);
}

void Calibrator::measure(const UserCloud& cloud, const Ground& ground, const FrontalView& v, const PoseCheck* pose,
                         Measure* out) const {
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
  out->height = H;
  out->chest = hi - lo;
  // A cut or hidden side shortens the reach; the other side then stands for both.
  // An arm meeting a neighbour's at the same depth measures either person's
  // reach; with both so, the proportions stand (no reach).
  const bool shortL = (pose && (pose->hidden[0] || pose->contested[0])) || (v.lateral.x > 0 ? cloud.cutLeft : cloud.cutRight);
  const bool shortR = (pose && (pose->hidden[1] || pose->contested[1])) || (v.lateral.x > 0 ? cloud.cutRight : cloud.cutLeft);
  out->reach = shortL == shortR ? 0.5f * (reachL + reachR) : shortL ? reachR : reachL;
  if (pose && pose->contested[0] && pose->contested[1]) out->reach = 0;
  out->raise = top;
}

bool Calibrator::addPoseFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around) {
  ++frames_;
  FrontalView v;
  const bool sideCut = cloud.cutLeft || cloud.cutRight;
  const PoseCheck pose = checkPsi(cloud, ground, around);
  // In the pose, a hand touching the border leaves everything else measurable.
  if (cloud.cutTop && !pose.inPose) {
    ++topFov_;
  } else if (sideCut && !pose.inPose) {
    ++sideFov_;
  } else if (!frontalView(cloud, ground, &v)) {
    ++unseen_;
  } else if (!pose.inPose) {
    if (pose.occluded && occludedFrames_ < kMaxOccludedFrames) {
      // Someone or something in front: wait for the view to clear.
      ++occludedFrames_;
      --frames_;
      return false;
    }
    ++notInPose_;
  } else if (v.headTop < kMinHeightMm || v.headTop > kMaxHeightMm) {
    ++notUpright_;
  } else {
    measure(cloud, ground, v, &pose, &m_[measured_++]);
  }
  if (frames_ < kCalibrationFrames) return false;
  finish();
  return true;
}

bool Calibrator::addStandingFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around,
                                  int framesInView) {
  ++frames_;
  FrontalView v;
  bool usable = false, ideal = false;
  Measure m;
  const bool cut = cloud.cutTop || cloud.cutLeft || cloud.cutRight;
  if (!frontalView(cloud, ground, &v)) {
    ++unseen_;
  } else if (cut && (framesInView < kNoPoseDeadlineFrames || !coreInView(v, ground, around))) {
    // A cut person is waited for; once time is up, only a raised hand or an
    // arm beyond the border may be missing.
    if (cloud.cutTop) ++topFov_;
    else ++sideFov_;
  } else {
    measure(cloud, ground, v, nullptr, &m);
    if (around && around->frame) {
      const Camera& c = around->frame->camera;
      const float spacingMm = cloud.stride * cloud.centroid.z * float(2 * std::tan(c.fovH / 2)) / c.width;
      m.trunk = trunkWidthBesideArms(cloud, ground, v, 0.62f * m.height, 0.70f * m.height, spacingMm);
    }
    if (m.height < kMinHeightMm || m.height > kMaxHeightMm) {
      ++notUpright_;
    } else {
      usable = true;
      tallestMm_ = std::max(tallestMm_, m.height);
      const bool still = haveLast_ && norm(cloud.centroid - lastCentroid_) < kStillMmPerFrame;
      // Arms and the trunk must be seen whole for the widths to mean anything.
      const PoseCheck psi = around ? checkPsi(cloud, ground, around) : PoseCheck();
      const bool clear = !psi.occluded;
      const bool facing = m.chest >= kMinFrontalWidthShare * m.height;
      // Someone holding the pose all the same has the band to the trunk alone.
      if (psi.inPose) m.trunk = m.chest;
      ideal = !cut && still && clear && facing && m.height >= kUprightShare * tallestMm_;
    }
  }
  lastCentroid_ = cloud.centroid;
  haveLast_ = true;

  if (usable) {
    usableHeight_[fallbackCount_ % kNoPoseDeadlineFrames] = m.height;
    fallback_[fallbackCount_++ % kCalibrationFrames] = m;
  }
  if (ideal) {
    m_[measured_++] = m;
  } else {
    measured_ = 0;  // a run of ideal frames in a row
  }
  if (measured_ == kCalibrationFrames) {
    fromStill_ = true;
    finish();
    return true;
  }
  if (refining_) return false;
  if (framesInView >= kNoPoseDeadlineFrames && fallbackCount_ >= kMinFallbackFrames) {
    // Out of time: the last usable frames, whatever the person was doing.
    measured_ = std::min(fallbackCount_, kCalibrationFrames);
    std::copy(fallback_, fallback_ + measured_, m_);
    // The height: the middle of the taller half of the frames seen (a
    // person walking in stands that tall between steps).
    const int n = std::min(fallbackCount_, kNoPoseDeadlineFrames);
    float h[kNoPoseDeadlineFrames];
    std::copy(usableHeight_, usableHeight_ + n, h);
    std::sort(h, h + n);
    const float tallMm = median(h + n / 2, n - n / 2);
    for (int i = 0; i < measured_; ++i) m_[i].height = tallMm;
    finish();
    return true;
  }
  if (frames_ >= kCalibrationFrames && fallbackCount_ < kMinFallbackFrames) {
    measured_ = 0;
    status_ = worstReason();
    return true;
  }
  return false;
}

CalibrationStatus Calibrator::worstReason() const {
  const int most = std::max({topFov_, sideFov_, notUpright_ + unseen_});
  if (most == 0) return CalibrationStatus::Torso;
  if (sideFov_ == most) return CalibrationStatus::SideFov;
  if (topFov_ == most) return CalibrationStatus::TopFov;
  return CalibrationStatus::Torso;
}

void Calibrator::finish() {
  if (withPose_) {
    if (topFov_ > kMaxBadFrames) status_ = CalibrationStatus::TopFov;
    else if (sideFov_ > kMaxBadFrames) status_ = CalibrationStatus::SideFov;
    else if (notInPose_ > kMaxBadFrames) status_ = CalibrationStatus::Pose;
    else if (notUpright_ + unseen_ > kMaxBadFrames || measured_ == 0) status_ = CalibrationStatus::Torso;
    else status_ = CalibrationStatus::Ok;
  } else {
    status_ = measured_ > 0 ? CalibrationStatus::Ok : worstReason();
  }
  if (status_ != CalibrationStatus::Ok) return;

  float height[kCalibrationFrames], reach[kCalibrationFrames], raise[kCalibrationFrames];
  for (int i = 0; i < measured_; ++i) {
    height[i] = m_[i].height;
    reach[i] = m_[i].reach;
    raise[i] = m_[i].raise;
  }
  // The highest point seen lies below the top of the head: the camera looks
  // at the head's curve from the front, and the depth edge loses a pixel or two.
  float H = median(height, measured_) * (1 + kHeadTopLoss);
  // Someone who stops may not have settled onto both feet yet; walking in,
  // between steps, they were seen at their full height.
  if (refining_) H = std::max(H, provisionalHeightMm_);
  dims_ = dimsFromHeight(H);
  if (withPose_) {
    // In the pose the elbows mark the arm's reach at shoulder height and the
    // fingertips the top of the raised forearms.
    const float reachMm = median(reach, measured_);   // centre line to the elbow's outside
    const float raiseMm = median(raise, measured_);   // fingertip height
    const float upperArm = reachMm - dims_.shoulderHalfWidth - dims_.forearmRadius;
    const float defaultHand = dims_.forearm + dims_.wristToHand + dims_.handToTip;
    // The fingertip is the top of the raised hand: no radius to take off.
    const float hand = raiseMm - (dims_.legLength + dims_.spine - dims_.shoulderDrop);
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
  // The chest width sets the trunk's girth: in the pose the band holds the
  // trunk alone; without it the arms hang beside it, and the trunk's width is
  // measured between them (trunkWidthBesideArms).
  float band[kCalibrationFrames];
  int n = 0;
  for (int i = 0; i < measured_; ++i) {
    const float w = withPose_ ? m_[i].chest : m_[i].trunk;
    if (w > 0) band[n++] = w;
  }
  const float bandMm = n ? median(band, n) : 2 * kWaistBandHalfWidthPerHeight * dims_.height;
  const float k = std::clamp(bandMm / (2 * kWaistBandHalfWidthPerHeight * dims_.height), 0.75f, 1.6f);
  dims_.chestHalfWidth *= k;
  dims_.flankRadius *= std::sqrt(k);
  // Only the pose's band, the trunk alone, is read well enough for the depth
  // to follow it closely (kPoseTrunkDepthPower); the band between hanging
  // arms reads a coat's width as much as the arms allow.
  dims_.torsoRadius *= withPose_ ? std::pow(k, kPoseTrunkDepthPower) : std::sqrt(k);
  dims_.thighRadius *= std::sqrt(k);
}

}  // namespace skeltrack

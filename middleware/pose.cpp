// Psi pose detection on an occupancy test of the frontal silhouette, with the
// depth in front of each empty region deciding whether it is hidden.
#include "pose.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

namespace {
// Regions in units of the person's height (head top = 1), lateral measured
// outward from the centre line on one side. Average adult proportions: the
// shoulders at 0.81, the elbow about 0.26 out, the fingertips near 1.0.
struct Box {
  float lat0, lat1, h0, h1;
};
constexpr Box kUpperArm{0.16f, 0.25f, 0.72f, 0.90f};  // must be filled: arm out sideways
constexpr Box kForearm{0.17f, 0.34f, 0.90f, 1.06f};   // must be filled: forearm raised
constexpr Box kGap{0.09f, 0.16f, 0.92f, 1.10f};       // must be empty: between head and forearm
constexpr Box kLowArm{0.17f, 0.40f, 0.35f, 0.62f};    // must be empty: no arm hanging down
constexpr Box kTrunk{0.0f, 0.12f, 0.50f, 0.75f};      // only asked whether it is hidden
// A region counts as filled from this share of the user's points on (about a
// third of what a forearm gives), as empty below most of that: an arm hanging
// down fills its region four times over, while a chair's back or a table's
// edge that the user stages join to the person adds a few stray points.
constexpr float kFilledShare = 0.006f;
constexpr float kEmptyShare = 0.0045f;

// Heights (mm) for which the pose's outline is drawn: those calibration takes.
constexpr float kOutlineMinHeightMm = 1000, kOutlineMaxHeightMm = 2300;

// Something is in front of a region when the measured depth there is nearer
// than the region by more than the depth noise at 4.5 m and a forearm's
// thickness, and belongs to someone or something else (or is another user's
// at the region's own depth).
constexpr float kInFrontMm = 150;
// Samples per region side (a grid of kSamples x kSamples points), and the
// shares of them that must be covered: half of an arm's place for the arm to
// count as hidden, half of one side of the trunk for the person to count as
// occluded (less only shifts the centre line a little; on "pass" a third
// turned away a pose that was plainly held).
constexpr int kSamples = 4;
constexpr float kHiddenArmShare = 0.5f;
constexpr float kHiddenTrunkShare = 0.5f;

// Share of the region's sample points (in the plane of the body) that lie
// behind something nearer in this frame (or, if `beyondCounts`, outside the view).
float hiddenShare(const Box& b, float sign, const FrontalView& v, const Ground& g, float H, const UserInFrame& around,
                  bool beyondCounts) {
  const DepthFrame& f = *around.frame;
  const int w = f.camera.width, hgt = f.camera.height;
  int hidden = 0;
  for (int i = 0; i < kSamples; ++i)
    for (int k = 0; k < kSamples; ++k) {
      const float lat = b.lat0 + (b.lat1 - b.lat0) * (i + 0.5f) / kSamples;
      const float h = b.h0 + (b.h1 - b.h0) * (k + 0.5f) / kSamples;
      const Vec3 p = v.base + v.lateral * (sign * lat * H) + g.up * (h * H);
      if (p.z <= 0) continue;
      float px, py;
      f.camera.toImage(p, &px, &py);
      const int x = int(px), y = int(py);
      // An arm raised beyond the border is not seen either; the trunk must
      // be in view for the pose to count at all (checkPsi).
      if (x < 0 || y < 0 || x >= w || y >= hgt) {
        hidden += beyondCounts;
        continue;
      }
      const size_t at = size_t(y) * w + x;
      const uint16_t d = f.depth[at];
      const uint16_t label = around.labels[at];
      if (d == 0 || label == around.user) continue;
      // Nearer than the place: hidden. At the place's depth but given to
      // another user: the user stages may have handed the arm to a neighbour
      // it overlaps; either way the depth does not contradict the arm.
      hidden += float(d) + kInFrontMm < p.z || (label != 0 && float(d) < p.z + kInFrontMm);
    }
  return float(hidden) / (kSamples * kSamples);
}
// Points of the frame inside a region at the body's depth that the user
// stages gave to someone else, sampled at the cloud's stride: a neighbour
// whose arms meet this person's at the same depth may have been handed the
// arm. Counted like the user's own points, so the same share decides.
int othersPoints(const Box& b, float sign, const FrontalView& v, const Ground& g, float H, const UserInFrame& around,
                 int stride) {
  const DepthFrame& f = *around.frame;
  const int w = f.camera.width, hgt = f.camera.height;
  float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f, zMid = 0;
  for (int c = 0; c < 4; ++c) {
    const Vec3 p = v.base + v.lateral * (sign * (c & 1 ? b.lat1 : b.lat0) * H) + g.up * ((c & 2 ? b.h1 : b.h0) * H);
    if (p.z <= 0) return 0;
    float px, py;
    f.camera.toImage(p, &px, &py);
    x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
    zMid += 0.25f * p.z;
  }
  const int xa = std::max(0, int(x0)), xb = std::min(w - 1, int(x1)), ya = std::max(0, int(y0)), yb = std::min(hgt - 1, int(y1));
  int count = 0;
  for (int y = ya; y <= yb; y += stride)
    for (int x = xa; x <= xb; x += stride) {
      const size_t at = size_t(y) * w + x;
      const uint16_t d = f.depth[at], label = around.labels[at];
      if (d == 0 || label == 0 || label == around.user || std::fabs(float(d) - zMid) > kInFrontMm) continue;
      const Vec3 p = f.camera.toWorld(float(x), float(y), float(d));
      const float lat = sign * v.side(p) / H, h = g.height(p) / H;
      count += lat >= b.lat0 && lat < b.lat1 && h >= b.h0 && h < b.h1;
    }
  return count;
}
}  // namespace

PoseCheck checkPsi(const UserCloud& cloud, const Ground& ground, const UserInFrame* around) {
  PoseCheck r;
  // A person at the edge of the view may still show the whole pose (a
  // fingertip touching the border); the border is only the reason when the
  // pose is not seen.
  const PoseStatus cut = cloud.cutTop ? PoseStatus::TopFov
                         : (cloud.cutLeft || cloud.cutRight) ? PoseStatus::SideFov
                                                             : PoseStatus::Ok;
  FrontalView v;
  if (!frontalView(cloud, ground, &v)) {
    r.status = cut != PoseStatus::Ok ? cut : PoseStatus::NoTracking;
    return r;
  }
  const float H = v.headTop;
  // A person is 1.0 to 2.3 m tall; anything else is not a body we can judge.
  if (H < 900 || H > 2400) {
    r.status = cut != PoseStatus::Ok ? cut : PoseStatus::Error;
    return r;
  }
  int count[2][4] = {};
  const Box* boxes[4] = {&kUpperArm, &kForearm, &kGap, &kLowArm};
  for (const Vec3& p : cloud.points) {
    const float lat = v.side(p) / H, h = ground.height(p) / H;
    const int s = lat < 0 ? 0 : 1;
    const float a = std::fabs(lat);
    for (int b = 0; b < 4; ++b)
      if (a >= boxes[b]->lat0 && a < boxes[b]->lat1 && h >= boxes[b]->h0 && h < boxes[b]->h1) ++count[s][b];
  }
  const bool canSeeFront = around && around->frame && around->frame->depth && around->labels;
  const float n = float(cloud.points.size());
  int passed = 0;
  bool sidePassed[2] = {false, false}, sideHiddenOnly[2] = {false, false};
  for (int s = 0; s < 2; ++s) {
    const float sign = s == 0 ? -1.0f : 1.0f;
    // The empty regions pass when hidden too (nothing of the user is there);
    // a region that should be filled but is not may be behind someone.
    const bool ok[4] = {count[s][0] >= kFilledShare * n, count[s][1] >= kFilledShare * n,
                        count[s][2] <= kEmptyShare * n, count[s][3] <= kEmptyShare * n};
    int sidePasses = 0, hiddenFills = 0, neighbourFills = 0;
    for (int b = 0; b < 4; ++b) {
      if (ok[b]) {
        ++sidePasses;
      } else if (b < 2 && canSeeFront &&
                 count[s][b] + othersPoints(*boxes[b], sign, v, ground, H, *around, cloud.stride) >= kFilledShare * n) {
        ++neighbourFills;
      } else if (b < 2 && canSeeFront && hiddenShare(*boxes[b], sign, v, ground, H, *around, true) >= kHiddenArmShare) {
        ++hiddenFills;
      }
    }
    passed += sidePasses + neighbourFills + hiddenFills;
    // An arm the user stages gave to a neighbour standing beside at the same
    // depth is seen all the same: the arm is where the pose puts it.
    sidePassed[s] = sidePasses + neighbourFills == 4;
    r.contested[s] = neighbourFills > 0;
    sideHiddenOnly[s] = hiddenFills > 0 && sidePasses + hiddenFills == 4;
    r.hidden[s] = hiddenFills > 0;
  }
  r.score = passed / 8.0f;
  const bool bothSeen = sidePassed[0] && sidePassed[1];
  const bool oneHidden = (sidePassed[0] && sideHiddenOnly[1]) || (sidePassed[1] && sideHiddenOnly[0]);
  // A trunk partly behind someone leaves the centre line, and so every
  // region, uncertain (and may be a fragment of the person the user stages
  // split off): then nothing counts as seen in the pose but both arms.
  bool trunkHidden = false;
  if (canSeeFront && (oneHidden || !bothSeen))
    for (int s = 0; s < 2 && !trunkHidden; ++s)
      trunkHidden = hiddenShare(kTrunk, s == 0 ? -1.0f : 1.0f, v, ground, H, *around, false) >= kHiddenTrunkShare;
  // Both arms seen in the pose, or one seen in it and the other's place behind
  // something nearer or beyond the border: hidden is not contradicted.
  r.inPose = bothSeen || (oneHidden && !trunkHidden);
  r.occluded = r.hidden[0] || r.hidden[1] || trunkHidden;
  if (!r.inPose) r.status = cut;
  return r;
}

bool psiOutline(const UserCloud& cloud, const Ground& ground, const BodyDims* dims, BodyOutline* out) {
  FrontalView v;
  if (!frontalView(cloud, ground, &v) || v.headTop < kOutlineMinHeightMm || v.headTop > kOutlineMaxHeightMm) return false;
  const BodyDims d = dims ? *dims : dimsFromHeight(v.headTop);
  const Vec3 up = ground.up;
  // Drawn across the view (the sensor's X axis, level with the floor) at the
  // person's depth: the user stages compare it with the depth points across
  // the view only (see BodyOutline::fitted), so a person turned a little is
  // still matched.
  const Vec3 mid = v.base;
  const Vec3 across{1, 0, 0};
  Vec3 lateral = normalized(across - up * dot(up, across));
  if (dot(lateral, v.lateral) < 0) lateral = lateral * -1.0f;
  auto at = [&](float lateralMm, float heightMm) { return mid + lateral * lateralMm + up * heightMm; };
  const float shoulderH = d.legLength + d.spine - d.shoulderDrop;
  const float elbowOut = d.shoulderHalfWidth + d.upperArm;
  const float handUp = d.forearm + d.wristToHand + d.handToTip - d.forearmRadius;  // to the fingertips
  out->fitted = false;
  for (int side = 0; side < 2; ++side) {
    const float sign = side == 0 ? -1.0f : 1.0f;
    out->capsules[2 * side] = {at(sign * d.shoulderHalfWidth, shoulderH), at(sign * elbowOut, shoulderH), d.armRadius};
    out->capsules[2 * side + 1] = {at(sign * elbowOut, shoulderH), at(sign * elbowOut, shoulderH + handUp), d.forearmRadius};
  }
  const float neckH = d.legLength + d.spine;
  out->capsules[4] = {at(0, neckH), at(0, neckH + d.neckToHead), d.headRadius};
  out->capsules[5] = {at(0, neckH), at(0, d.legLength), d.chestHalfWidth};
  out->capsules[6] = {at(-d.shoulderHalfWidth, shoulderH), at(d.shoulderHalfWidth, shoulderH), d.armRadius};
  for (int side = 0; side < 2; ++side) {
    const float x = (side == 0 ? -1.0f : 1.0f) * d.hipHalfWidth;
    out->capsules[7 + 2 * side] = {at(x, d.legLength), at(x, d.shin + d.ankleHeight), d.thighRadius};
    out->capsules[8 + 2 * side] = {at(x, d.shin + d.ankleHeight), at(x, d.ankleHeight), d.shinRadius};
  }
  return true;
}

}  // namespace skeltrack

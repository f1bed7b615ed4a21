// Psi pose detection on an occupancy test of the frontal silhouette.
#include "pose.h"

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
// A region counts as filled from this share of the user's points on (about a
// third of what a forearm gives), as empty below a quarter of that.
constexpr float kFilledShare = 0.006f;
constexpr float kEmptyShare = 0.0015f;
}  // namespace

PoseCheck checkPsi(const UserCloud& cloud, const Ground& ground) {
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
  const float n = float(cloud.points.size());
  int passed = 0;
  for (int s = 0; s < 2; ++s) {
    passed += count[s][0] >= kFilledShare * n;
    passed += count[s][1] >= kFilledShare * n;
    passed += count[s][2] <= kEmptyShare * n;
    passed += count[s][3] <= kEmptyShare * n;
  }
  r.score = passed / 8.0f;
  r.inPose = passed == 8;
  if (!r.inPose) r.status = cut;
  return r;
}

}  // namespace skeltrack

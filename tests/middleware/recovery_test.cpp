// Bottom-up extremities and the fit's recovery on simulated depth: the
// detector finds the head, hands and feet of a person from the depth alone,
// and a fit whose arms start in the wrong place re-seats them onto the
// person's arms within a few frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cloud.h"
#include "extremities.h"
#include "fit.h"
#include "scene.h"

namespace {

using skeltrack::Vec3;

// One rendered frame of the "standing" scene with its user's observation
// built as body.cpp builds it, and the ground truth beside it.
struct SceneFrame {
  skeltrack::DepthFrame frame;
  std::vector<uint16_t> depth, labels;
  skeltrack::UserBlob blob;
  skeltrack::UserCloud cloud;
  skeltrack::Silhouette silhouette;
  skeltrack::Observation obs;
  simsensor::Skeleton truth;

  // The first frame in which the person holds the calibration pose.
  SceneFrame() {
    simsensor::WorldConfig c;
    c.scene = "standing";
    c.pacing = simsensor::Pacing::Lockstep;
    simsensor::GroundTruth world(c, true);
    for (int f = 0; f < 600; ++f) {
      const simsensor::World& w = world.at(f);
      if (w.users().empty() || !w.users()[0].inPose) continue;
      const simsensor::UserState& u = w.users()[0];
      const size_t n = size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight;
      depth.assign(w.depthMap(), w.depthMap() + n);
      labels.assign(w.labelMap(), w.labelMap() + n);
      truth = u.truth;
      blob.id = u.id;
      blob.minX = simsensor::kDepthWidth;
      blob.minY = simsensor::kDepthHeight;
      for (int y = 0; y < simsensor::kDepthHeight; ++y)
        for (int x = 0; x < simsensor::kDepthWidth; ++x)
          if (labels[size_t(y) * simsensor::kDepthWidth + x] == u.id) {
            ++blob.pixels;
            blob.minX = std::min(blob.minX, x), blob.maxX = std::max(blob.maxX, x);
            blob.minY = std::min(blob.minY, y), blob.maxY = std::max(blob.maxY, y);
          }
      blob.centerOfMass = {u.centerOfMass.x, u.centerOfMass.y, u.centerOfMass.z};
      break;
    }
    frame.depth = depth.data();
    frame.camera.mirrored = true;  // the world is rendered as the mirrored view shows it
    cloud.reserve();
    extractUserCloud(frame, labels.data(), blob, &cloud);
    silhouette.build(frame, labels.data(), blob);
    obs.frame = &frame;
    obs.labels = labels.data();
    obs.user = blob.id;
    obs.cloud = &cloud;
    obs.silhouette = &silhouette;
    obs.ground = skeltrack::groundFor(skeltrack::Plane{}, cloud);
  }
  Vec3 joint(int id) const {
    const float* p = truth[size_t(id - 1)].position;
    return {p[0], p[1], p[2]};
  }
  skeltrack::BodyDims dims() const {
    // Head centre to ankle, plus the head's upper half and the ankle's height.
    return skeltrack::dimsFromHeight(joint(1).y - joint(20).y + 180);
  }
};

float nearestTip(const skeltrack::Extremities& found, Vec3 p) {
  float best = 1e9f;
  for (int k = 0; k < found.count; ++k) best = std::min(best, skeltrack::norm(found.found[k].tip - p));
  return best;
}

TEST(Extremities, HeadHandsAndFeetOfAPersonInThePose) {
  SceneFrame s;
  ASSERT_GT(s.blob.pixels, 1000);
  skeltrack::ExtremityDetector detector;
  skeltrack::Extremities found;
  detector.detect(s.frame, s.labels.data(), s.blob, s.blob.centerOfMass, &found);
  // Tips lie on the surface at the far end: beyond the palm's centre, on top
  // of the head, at the toes.
  const struct { int joint; float withinMm; } ends[] = {{1, 160}, {9, 130}, {15, 130}, {20, 200}, {24, 200}};
  for (const auto& e : ends) EXPECT_LT(nearestTip(found, s.joint(e.joint)), e.withinMm) << "joint " << e.joint;
  // Nothing else: the torso's own corners are not far ends.
  EXPECT_LE(found.count, 6);
}

TEST(Extremities, AForearmCutOffByANeighboursArmIsStillFound) {
  // A neighbour's arm across the raised forearm just above the elbow, at
  // the same depth (people side by side in the pose): the forearm is an
  // island of the user's pixels. Its far end is still a hand; one from the
  // scene's pixels (a table's edge in the way) is not joined.
  for (bool neighbour : {true, false}) {
    SCOPED_TRACE(neighbour ? "cut by a neighbour" : "cut by the scene");
    SceneFrame s;
    ASSERT_GT(s.blob.pixels, 1000);
    float ex, ey, hx, hy;
    s.frame.camera.toImage(s.joint(13), &ex, &ey);
    s.frame.camera.toImage(s.joint(15), &hx, &hy);
    ASSERT_LT(hy, ey - 20) << "the right forearm is not raised";
    const int w = s.frame.camera.width;
    const int y0 = int(ey) - 12, y1 = int(ey) - 6;  // about 30 mm at 2.5 m, above the elbow
    for (int y = y0; y <= y1; ++y)
      for (int x = int(ex) - 20; x <= int(ex) + 20; ++x) {
        uint16_t& l = s.labels[size_t(y) * w + x];
        if (l == s.blob.id) l = neighbour ? uint16_t(s.blob.id + 1) : 0;
      }
    skeltrack::ExtremityDetector detector;
    skeltrack::Extremities found;
    detector.detect(s.frame, s.labels.data(), s.blob, s.blob.centerOfMass, &found);
    if (neighbour) EXPECT_LT(nearestTip(found, s.joint(15)), 130);
    else EXPECT_GT(nearestTip(found, s.joint(15)), 130);
    EXPECT_LT(nearestTip(found, s.joint(9)), 130) << "the other hand";
  }
}

TEST(FitRecovery, ArmsStartedDownAreReseatedOntoRaisedArms) {
  SceneFrame s;
  ASSERT_GT(s.blob.pixels, 1000);
  skeltrack::ExtremityDetector detector;
  skeltrack::Extremities found;
  auto handError = [&](const skeltrack::SkeletonFitter& f) {
    skeltrack::SkeletonEstimate e;
    f.estimate(s.obs, &e);
    return std::max(skeltrack::norm(e[8].position - s.joint(9)), skeltrack::norm(e[14].position - s.joint(15)));
  };
  // Started without detections, the arms hang where the person's are raised
  // (the points alone do not lift them: the hands end up a metre off).
  skeltrack::SkeletonFitter fitter;
  fitter.init(s.dims(), skeltrack::StartPose::ArmsDown, s.obs);
  for (int frame = 0; frame < 5; ++frame) {
    detector.detect(s.frame, s.labels.data(), s.blob, fitter.torso(), &found);
    fitter.fit(s.obs, 6, &found);
  }
  EXPECT_GT(fitter.reseats(), 0);
  EXPECT_LT(handError(fitter), 100);
}

}  // namespace

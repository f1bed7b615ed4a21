// The camera stage on maps with known geometry (flat walls, a box in front of
// a wall, tilted planes): noise and quantisation against the error model at
// three distances, fresh but seeded draws, range limits, the projector's shadow
// (side and width), ragged silhouettes, grazing-angle dropouts; and the
// world's Mirror setting (joints, orientations and image flip together).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "camera.h"
#include "scene.h"

namespace {

using simsensor::Camera;
using simsensor::CameraConfig;
using simsensor::Noise;

constexpr int kW = simsensor::kDepthWidth, kH = simsensor::kDepthHeight;

struct Maps {
  std::vector<uint16_t> depth = std::vector<uint16_t>(size_t(kW) * kH, 0);
  std::vector<uint16_t> labels = std::vector<uint16_t>(size_t(kW) * kH, 0);
  uint16_t& d(int u, int v) { return depth[size_t(v) * kW + u]; }
  uint16_t& l(int u, int v) { return labels[size_t(v) * kW + u]; }
};

Maps wall(uint16_t mm) {
  Maps m;
  std::fill(m.depth.begin(), m.depth.end(), mm);
  return m;
}

Maps seen(Maps m, const CameraConfig& config, int64_t frame = 0) {
  Camera camera(config);
  camera.apply(frame, m.depth.data(), m.labels.data(), kW, kH);
  return m;
}

// A flat wall facing the sensor: every pixel is one draw of the same depth.
// The delivered spread is the random error plus the quantisation's own
// (step^2 / 12); the distinct values lie one disparity step apart.
TEST(Camera, NoiseAndQuantisationFollowTheModelAtThreeDistances) {
  for (int mm : {1000, 2500, 4000}) {
    SCOPED_TRACE(mm);
    const Maps m = seen(wall(uint16_t(mm)), CameraConfig{});
    double sum = 0, sum2 = 0;
    std::map<int, int> counts;
    for (uint16_t d : m.depth) {
      ASSERT_NE(d, 0);
      sum += d;
      sum2 += double(d) * d;
      ++counts[d];
    }
    const double n = double(m.depth.size());
    const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
    const double sigma = simsensor::noiseSigmaMm(mm), step = simsensor::quantisationStepMm(mm);
    EXPECT_NEAR(mean, mm, step) << "no bias beyond one step";
    // The model's spread of the delivered depth: a Gaussian in disparity
    // (sigma converted at this depth), rounded to the nearest 1/8 pixel code,
    // delivered in whole millimetres.
    const double code = simsensor::disparityPx(mm) / simsensor::kinect::kDisparityStepPx;
    const double codeSigma = sigma / step;  // one code is one step deep here
    double pSum = 0, m1 = 0, m2 = 0;
    for (int k = int(code) - 8; k <= int(code) + 8; ++k) {
      const double p = 0.5 * (std::erf((k + 0.5 - code) / (codeSigma * M_SQRT2)) -
                              std::erf((k - 0.5 - code) / (codeSigma * M_SQRT2)));
      const double depth = std::round(simsensor::disparityPx(1) / (k * simsensor::kinect::kDisparityStepPx));
      pSum += p, m1 += p * depth, m2 += p * depth * depth;
    }
    const double modelSd = std::sqrt(m2 / pSum - (m1 / pSum) * (m1 / pSum));
    EXPECT_NEAR(sd, modelSd, 0.2 * modelSd);
    EXPECT_NEAR(modelSd, std::sqrt(sigma * sigma + step * step / 12), 0.3 * sigma) << "about the noise plus the rounding";
    // Adjacent values that occur often enough to be steps, not one-off tails.
    std::vector<int> values;
    for (auto [value, count] : counts)
      if (count > 1000) values.push_back(value);
    ASSERT_GE(values.size(), 2u);
    for (size_t i = 1; i < values.size(); ++i)
      EXPECT_NEAR(values[i] - values[i - 1], step, 0.2 * step + 1) << "between " << values[i - 1] << " and " << values[i];
  }
  EXPECT_NEAR(simsensor::noiseSigmaMm(5000), 37.5, 0.1);      // the published ~4 cm at 5 m
  EXPECT_NEAR(simsensor::quantisationStepMm(5000), 72, 2);   // ~7 cm at 5 m
}

TEST(Camera, DrawsAreFreshEachFrameAndFollowTheSeed) {
  const Maps a0 = seen(wall(2500), CameraConfig{Noise::Kinect, 1, true}, 0);
  const Maps a0again = seen(wall(2500), CameraConfig{Noise::Kinect, 1, true}, 0);
  const Maps a1 = seen(wall(2500), CameraConfig{Noise::Kinect, 1, true}, 1);
  const Maps b0 = seen(wall(2500), CameraConfig{Noise::Kinect, 2, true}, 0);
  EXPECT_EQ(a0.depth, a0again.depth);
  auto differing = [](const Maps& x, const Maps& y) {
    size_t n = 0;
    for (size_t i = 0; i < x.depth.size(); ++i) n += x.depth[i] != y.depth[i];
    return double(n) / double(x.depth.size());
  };
  EXPECT_GT(differing(a0, a1), 0.3) << "the next frame flickers";
  EXPECT_GT(differing(a0, b0), 0.3) << "another seed, another draw";
}

TEST(Camera, NoDataOutsideTheRangeAndNothingChangesWithoutNoise) {
  struct Case {
    uint16_t mm;
    bool data;
  };
  for (const Case& c : {Case{450, false}, Case{600, true}, Case{5400, true}, Case{5600, false}}) {
    SCOPED_TRACE(c.mm);
    Maps in = wall(c.mm);
    std::fill(in.labels.begin(), in.labels.end(), 3);
    const Maps out = seen(in, CameraConfig{});
    const size_t zeros = size_t(std::count(out.depth.begin(), out.depth.end(), 0));
    EXPECT_EQ(zeros, c.data ? 0u : out.depth.size());
    EXPECT_EQ(size_t(std::count(out.labels.begin(), out.labels.end(), 0)), zeros) << "labels follow the holes";
    const Maps exact = seen(in, CameraConfig{Noise::None, 1, true});
    EXPECT_EQ(exact.depth, in.depth);
    EXPECT_EQ(exact.labels, in.labels);
  }
}

// A box at 1.5 m (columns 300..339, label 1) in front of a wall at 3 m. The
// projector sits 7.5 cm to the camera's right: unmirrored, the unlit band lies
// left of the box; mirrored, right of it; f*b*(1/1.5 m - 1/3 m) = 14.4 px wide.
TEST(Camera, ProjectorShadowLiesBesideTheFarSideOfTheEdge) {
  const double width = simsensor::shadowWidthPx(1500, 3000);
  ASSERT_NEAR(width, 14.4, 0.2);
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "unmirrored");
    Maps in = wall(3000);
    for (int v = 160; v < 320; ++v)
      for (int u = 300; u < 340; ++u) in.d(u, v) = 1500, in.l(u, v) = 1;
    Maps out = seen(in, CameraConfig{Noise::Kinect, 5, mirrored});
    std::vector<int> leftRuns, rightRuns;
    int ragged = 0;
    for (int v = 170; v < 310; ++v) {
      int left = 0, right = 0;
      for (int u = 299; u >= 250 && out.d(u, v) == 0; --u) ++left;
      for (int u = 340; u < 390 && out.d(u, v) == 0; ++u) ++right;
      leftRuns.push_back(left);
      rightRuns.push_back(right);
      // The silhouette: the box's last labelled column on the unlit-free side.
      const int edge = mirrored ? 300 : 339;
      if (out.l(edge, v) != 1 || out.l(mirrored ? edge - 1 : edge + 1, v) == 1) ++ragged;
    }
    auto median = [](std::vector<int> x) {
      std::nth_element(x.begin(), x.begin() + long(x.size() / 2), x.end());
      return double(x[x.size() / 2]);
    };
    const double shadowSide = mirrored ? median(rightRuns) : median(leftRuns);
    const double litSide = mirrored ? median(leftRuns) : median(rightRuns);
    EXPECT_NEAR(shadowSide, width, 1.5);
    EXPECT_LE(litSide, 1.0);
    EXPECT_GT(ragged, 140 / 10) << "silhouette edges are ragged";
    EXPECT_LT(ragged, 140 * 7 / 10);
    for (int v = 170; v < 310; ++v)
      for (int u = 250; u < 390; ++u)
        if (out.d(u, v) == 0) {
          ASSERT_EQ(out.l(u, v), 0);
        }
  }
}

// Planes tilted about the vertical axis: a pixel-to-pixel depth change of
// tan(angle) * z / f. Steep enough, a share of the pixels is lost.
TEST(Camera, GrazingSurfacesLoseData) {
  const double f = simsensor::focalLengthPx();
  struct Case {
    double degrees;
    double minLost, maxLost;
  };
  for (const Case& c : {Case{45, 0, 0}, Case{65, 0, 0}, Case{80, 0.3, 0.8}}) {
    SCOPED_TRACE(c.degrees);
    Maps in;
    const double perPixel = std::tan(c.degrees * M_PI / 180) * 2500 / f;
    for (int v = 0; v < kH; ++v)
      for (int u = 0; u < kW; ++u) {
        const double mm = 2500 + perPixel * (u - 320);
        in.d(u, v) = mm > 500 && mm < 8000 ? uint16_t(std::lround(mm)) : 0;  // only a patch around 2.5 m
      }
    Maps out = seen(in, CameraConfig{});
    int lost = 0, n = 0;
    for (int v = 10; v < kH - 10; ++v)
      for (int u = 310; u < 330; ++u, ++n) lost += out.d(u, v) == 0;
    EXPECT_GE(double(lost) / n, c.minLost);
    EXPECT_LE(double(lost) / n, c.maxLost);
  }
}

// Mirror off flips real-world X: positions negate X, orientations become
// M R M (M = diag(-1, 1, 1)), and the image is the mirror image pixel for pixel
// (column u shows what column 640 - u shows mirrored).
TEST(WorldMirror, UnmirroredWorldIsTheMirrorImage) {
  simsensor::WorldConfig config;
  config.scene = "two";
  config.noise = Noise::None;
  simsensor::World mirrored(config);
  config.mirrored = false;
  simsensor::World plain(config);
  for (int f = 0; f <= 40; ++f) mirrored.advance(), plain.advance();
  ASSERT_EQ(mirrored.users().size(), 2u);
  for (size_t i = 0; i < mirrored.users().size(); ++i) {
    const simsensor::UserState& m = mirrored.users()[i];
    const simsensor::UserState& p = plain.users()[i];
    EXPECT_EQ(p.person, m.person);
    for (int j = 0; j < simsensor::kJointCount; ++j) {
      EXPECT_EQ(p.truth[j].position[0], -m.truth[j].position[0]);
      EXPECT_EQ(p.truth[j].position[1], m.truth[j].position[1]);
      EXPECT_EQ(p.truth[j].position[2], m.truth[j].position[2]);
      for (int k = 0; k < 9; ++k) {
        const float sign = ((k / 3 == 0) != (k % 3 == 0)) ? -1.0f : 1.0f;
        EXPECT_EQ(p.truth[j].orientation[k], sign * m.truth[j].orientation[k]) << "joint " << j + 1 << " element " << k;
      }
    }
  }
  // Person 1 of "two" stands left of centre, mirrored (its own left is the image's left).
  EXPECT_LT(mirrored.users()[0].truth[2].position[0], 0);
  int differing = 0;
  for (int v = 0; v < kH; ++v)
    for (int u = 1; u < kW; ++u) {
      const size_t a = size_t(v) * kW + u, b = size_t(v) * kW + (kW - u);
      differing += plain.depthMap()[a] != mirrored.depthMap()[b] || plain.labelMap()[a] != mirrored.labelMap()[b];
    }
  EXPECT_LE(differing, 20) << "the unmirrored image is the mirrored one flipped";
}

}  // namespace

// The One-Euro joint filter: raw at factor 0, steadier when still and still
// close behind a moving joint as the factor rises.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "smoothing.h"

namespace {

using skeltrack::OneEuroFilter;
using skeltrack::oneEuroForFactor;

constexpr float kDt = 1.0f / 30;  // s

// Standard deviation of the output for a still joint with 5 mm noise.
float stillJitter(float factor) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 5);
  OneEuroFilter f;
  const auto p = oneEuroForFactor(factor);
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int i = 0; i < 600; ++i) {
    const float y = f.filter(1000 + noise(rng), kDt, p);
    if (i < 100) continue;  // settle
    sum += y;
    sum2 += double(y) * y;
    ++n;
  }
  const double mean = sum / n;
  return float(std::sqrt(sum2 / n - mean * mean));
}

// Frames until the output follows a 1 m/s ramp to within the lag it settles at,
// measured as the delay between input and output in frames.
float rampLagFrames(float factor) {
  OneEuroFilter f;
  const auto p = oneEuroForFactor(factor);
  float y = 0, x = 0;
  for (int i = 0; i < 120; ++i) {
    x = i * 1000.0f * kDt;  // mm
    y = f.filter(x, kDt, p);
  }
  return (x - y) / (1000.0f * kDt);
}

TEST(OneEuroFilter, FactorZeroPassesPositionsThrough) {
  OneEuroFilter f;
  const auto p = oneEuroForFactor(0);
  for (float x : {5.0f, -300.0f, 1200.5f, 1200.5f, 0.0f}) EXPECT_EQ(f.filter(x, kDt, p), x);
}

TEST(OneEuroFilter, MoreSmoothingLessJitterMoreLag) {
  const float j0 = stillJitter(0), j5 = stillJitter(0.5f), j9 = stillJitter(0.9f);
  EXPECT_NEAR(j0, 5, 1);
  EXPECT_LT(j5, 0.7f * j0);
  EXPECT_LT(j9, 0.7f * j5);
  const float l0 = rampLagFrames(0), l5 = rampLagFrames(0.5f), l9 = rampLagFrames(0.9f);
  EXPECT_NEAR(l0, 0, 1e-3);
  EXPECT_GT(l5, 0);
  EXPECT_GE(l9, l5);
  // The speed term keeps even heavy smoothing from trailing a moving arm by much.
  EXPECT_LT(l9, 5);
}

TEST(OneEuroFilter, SettlesOnAStillValueAndRestartsAfterReset) {
  OneEuroFilter f;
  const auto p = oneEuroForFactor(0.9f);
  float y = 0;
  f.filter(0, kDt, p);
  for (int i = 0; i < 300; ++i) y = f.filter(500, kDt, p);
  EXPECT_NEAR(y, 500, 1);
  f.reset();
  EXPECT_EQ(f.filter(-40, kDt, p), -40);  // no memory of the old value
  // A bad interval (no timestamps) is not a reason to produce NaN.
  EXPECT_TRUE(std::isfinite(f.filter(10, 0, p)));
}

}  // namespace

// The One-Euro filter (Casiez, Roussel and Vogel, CHI 2012).
#include "smoothing.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

namespace {
float alpha(float cutoffHz, float dtS) {
  const float tau = 1.0f / (2.0f * 3.14159265f * cutoffHz);
  return 1.0f / (1.0f + tau / dtS);
}
// The still cut-off ranges from kMaxCutoffHz (factor near 0) to kMinCutoffHz
// (factor 1); the speed coefficient from kMaxBeta down to kMinBeta, both
// geometric so the slider feels even.
constexpr float kMaxCutoffHz = 8.0f, kMinCutoffHz = 0.15f;
constexpr float kMaxBeta = 0.02f, kMinBeta = 0.002f;  // per mm/s
}  // namespace

OneEuroParams oneEuroForFactor(float factor) {
  OneEuroParams p;
  factor = std::clamp(factor, 0.0f, 1.0f);
  p.bypass = factor <= 0.0f;
  p.minCutoffHz = kMaxCutoffHz * std::pow(kMinCutoffHz / kMaxCutoffHz, factor);
  p.beta = kMaxBeta * std::pow(kMinBeta / kMaxBeta, factor);
  p.dCutoffHz = 1.0f;
  return p;
}

float OneEuroFilter::filter(float x, float dtS, const OneEuroParams& p) {
  if (p.bypass || !primed_ || !(dtS > 0)) {
    primed_ = true;
    dx_ = 0;
    x_ = x;
    return x;
  }
  const float dx = (x - x_) / dtS;
  dx_ += alpha(p.dCutoffHz, dtS) * (dx - dx_);
  const float cutoff = p.minCutoffHz + p.beta * std::fabs(dx_);
  x_ += alpha(cutoff, dtS) * (x - x_);
  return x_;
}

}  // namespace skeltrack

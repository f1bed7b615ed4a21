// Joint smoothing: the One-Euro filter (an adaptive low-pass whose cut-off
// rises with speed, so a still joint is steady and a moving one lags little),
// with OpenNI's single smoothing factor 0..1 mapped onto its parameters.
// One filter per joint coordinate; body.cpp owns them. Update thread only.
#pragma once

#include <cstdint>

namespace skeltrack {

struct OneEuroParams {
  float minCutoffHz = 1.0f;  // cut-off when still
  float beta = 0.0f;         // cut-off rise per mm/s of speed (Hz per mm/s)
  float dCutoffHz = 1.0f;    // cut-off of the speed estimate
  bool bypass = true;        // factor 0: raw positions
};

// Factor 0 passes positions through; towards 1 the still cut-off falls from
// several hertz to a fraction of one while the speed term keeps moving joints close.
OneEuroParams oneEuroForFactor(float factor);

class OneEuroFilter {
 public:
  void reset() { primed_ = false; }
  // x in mm, dtS the time since the previous sample in seconds (> 0).
  float filter(float x, float dtS, const OneEuroParams& p);

 private:
  bool primed_ = false;
  float x_ = 0, dx_ = 0;
};

}  // namespace skeltrack

// The camera stage of the simulated sensor: turns the renderer's ideal depth
// and label maps into what a Kinect-class structured-light camera delivers
// (quantised, noisy disparity, range limits, the projector's shadow, ragged
// silhouettes, grazing-angle dropouts). The world (world.cpp) calls it at the
// end of every render; tests call it on maps of their own. One object per
// thread; apply() keeps scratch buffers between frames.
//
// The error model and its sources are in README.md ("The camera").
#pragma once

#include <cstdint>
#include <vector>

namespace simsensor {

enum class Noise {
  Kinect,  // a Kinect v1-class camera (the default)
  None,    // the ideal depth, untouched (exact tests)
};

// Returns false (and leaves `out` alone) for anything but "kinect" / "none".
bool parseNoise(const char* name, Noise* out);
const char* noiseName(Noise noise);

struct CameraConfig {
  Noise noise = Noise::Kinect;
  uint64_t seed = 1;     // random error and dropouts depend only on (seed, frame)
  bool mirrored = true;  // image mirrored (OpenNI's Mirror): the projector's side flips
};

// The published Kinect v1 figures the model is built from.
namespace kinect {
constexpr double kBaselineMm = 75.0;              // IR projector to IR camera
constexpr double kDisparityStepPx = 1.0 / 8.0;    // sub-pixel resolution of the 11-bit disparity
constexpr double kNoiseAt1mMm = 1.5;              // std of the random depth error at 1 m
constexpr double kMinRangeMm = 500.0;             // nearer: no data
constexpr double kMaxRangeMm = 5500.0;            // farther: no data
// Silhouettes: a pixel next to a depth jump larger than this share of its
// depth is an edge pixel; edge pixels on the near side are dropped or take
// the far side's value, far-side ones may take the near side's.
constexpr double kEdgeJumpRatio = 0.04;
constexpr double kEdgeDropChance = 0.2;
constexpr double kEdgeToFarChance = 0.2;
constexpr double kEdgeToNearChance = 0.2;
// Grazing angles: the chance to lose a pixel grows linearly from 0 at this
// angle between the surface normal and the line of sight ...
constexpr double kGrazingStartDeg = 70.0;
constexpr double kGrazingAllDeg = 88.0;  // ... to 1 at this one
}  // namespace kinect

// The model as functions of depth (mm), for tests, the README and the bench.
double focalLengthPx();                        // depth camera focal length, pixels
double disparityPx(double depthMm);            // focal * baseline / depth
double quantisationStepMm(double depthMm);     // depth between adjacent disparity steps
double noiseSigmaMm(double depthMm);           // std of the random error before quantisation
double shadowWidthPx(double nearMm, double farMm);  // projector shadow on `far` beside an edge at `near`

class Camera {
 public:
  explicit Camera(const CameraConfig& config = {});

  const CameraConfig& config() const { return config_; }
  void setMirrored(bool mirrored) { config_.mirrored = mirrored; }

  // Applies the camera in place to one frame of width x height pixels, row by
  // row: depth in mm (0 = no data), labels any per-pixel id (0 = none; may be
  // null). A pixel that loses its depth loses its label; one that takes a
  // neighbour's depth takes its label. `frame` picks the random draw, so the
  // same (seed, frame, input) always gives the same output.
  void apply(int64_t frame, uint16_t* depth, uint16_t* labels, int width, int height);

 private:
  CameraConfig config_;
  std::vector<uint16_t> ideal_;   // scratch: the input depth, mm
  std::vector<uint16_t> labelsIn_;  // scratch: the input labels
  std::vector<uint8_t> shadow_;   // scratch: 1 = the projector does not light this pixel
};

}  // namespace simsensor

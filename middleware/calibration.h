// Calibration: estimates one person's body dimensions (height, limb lengths,
// widths) over a short run of frames, either in the Psi pose or, without a
// pose, standing upright and facing the sensor. body.cpp feeds it one cloud per
// frame and reads the result when it is done. Update thread only.
#pragma once

#include "body.h"
#include "cloud.h"
#include "model.h"

namespace skeltrack {

// Frames measured per calibration: a quarter of a second at 30 fps, so a
// person holding the pose is calibrated well within one second.
constexpr int kCalibrationFrames = 8;

class Calibrator {
 public:
  void start(bool withPose);
  // Adds one frame; returns true once the calibration has ended (then status()/dims()).
  bool addFrame(const UserCloud& cloud, const Ground& ground);
  CalibrationStatus status() const { return status_; }
  const BodyDims& dims() const { return dims_; }
  bool withPose() const { return withPose_; }

 private:
  void finish();

  bool withPose_ = true;
  int frames_ = 0;
  int topFov_ = 0, sideFov_ = 0, notInPose_ = 0, notUpright_ = 0, unseen_ = 0;
  int measured_ = 0;
  float height_[kCalibrationFrames] = {}, reach_[kCalibrationFrames] = {}, raise_[kCalibrationFrames] = {},
        chest_[kCalibrationFrames] = {};
  CalibrationStatus status_ = CalibrationStatus::Ok;
  BodyDims dims_;
};

}  // namespace skeltrack

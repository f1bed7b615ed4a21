// Calibration: estimates one person's body dimensions (height, limb lengths,
// widths) over a short run of frames, either in the Psi pose or, without a
// pose, standing upright and facing the sensor. body.cpp feeds it one cloud per
// frame and reads the result when it is done. Update thread only.
#pragma once

#include "body.h"
#include "cloud.h"
#include "model.h"
#include "pose.h"

namespace skeltrack {

// Frames measured per calibration: a quarter of a second at 30 fps, so a
// person holding the pose is calibrated well within one second.
constexpr int kCalibrationFrames = 8;
// In the pose, frames in which the person is partly hidden by something
// nearer are waited out rather than counted against the pose, up to this many
// per calibration (someone walking past at 1 m/s hides a person for about a second).
constexpr int kMaxOccludedFrames = 45;
// Without a pose, a calibration waits for kCalibrationFrames frames in a row of
// the person fully in view, upright, facing the sensor and nearly still. Once
// the person has been in view this long it takes what it has (the last frames
// with the head and trunk in view, even walking, turned a little or with a
// raised hand beyond the border), so that everyone is tracked
// within two seconds of entering (1.3 s, with room for the user stages to
// find a person coming in).
constexpr int kNoPoseDeadlineFrames = 40;
// Without a pose, a calibration that has seen fewer than this many usable
// frames in its first kCalibrationFrames ends with the reason (the server
// retries), as one in the pose does.
constexpr int kMinFallbackFrames = 4;

class Calibrator {
 public:
  void start(bool withPose);
  // Without the pose, after a calibration that took what it had (a person
  // still walking in): waits, for as long as it takes, for a run of frames of
  // the person standing still, upright and facing the sensor, and measures
  // them then; it never ends otherwise. `provisional` is what the first
  // calibration measured: standing, the person is at least that tall.
  void startRefining(const BodyDims& provisional);
  // The calibration measured a person standing still (not what was seen by the deadline).
  bool fromStill() const { return fromStill_; }
  // Adds one frame; `around` (may be null) is the frame around the user, for
  // telling a hidden arm from a missing one; `framesInView` counts the frames
  // the user has been present, this one included. Returns true once the
  // calibration has ended (then status()/dims()).
  bool addFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around, int framesInView);
  CalibrationStatus status() const { return status_; }
  const BodyDims& dims() const { return dims_; }
  bool withPose() const { return withPose_; }

 private:
  // What one frame gives (mm).
  struct Measure {
    float height = 0, reach = 0, raise = 0, chest = 0;
    float trunk = 0;  // without the pose: the trunk's width beside the hanging arms (0: unknown)
  };
  bool addPoseFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around);
  bool addStandingFrame(const UserCloud& cloud, const Ground& ground, const UserInFrame* around, int framesInView);
  void measure(const UserCloud& cloud, const Ground& ground, const FrontalView& v, const PoseCheck* pose,
               Measure* out) const;
  void finish();
  CalibrationStatus worstReason() const;

  bool withPose_ = true;
  int frames_ = 0;
  int occludedFrames_ = 0;
  int topFov_ = 0, sideFov_ = 0, notInPose_ = 0, notUpright_ = 0, unseen_ = 0;
  int measured_ = 0;
  Measure m_[kCalibrationFrames];  // the frames finish() uses
  // Without a pose: the current run of ideal frames, and a ring of the last
  // usable ones (in view, facing the sensor).
  Measure fallback_[kCalibrationFrames];
  int fallbackCount_ = 0;          // usable frames seen in this calibration
  // The heights of the usable frames (a ring): walking, the head rises and
  // falls by a few centimetres a step, and only its highest is the standing height.
  float usableHeight_[kNoPoseDeadlineFrames] = {};
  float tallestMm_ = 0;            // tallest the person stood in this calibration
  Vec3 lastCentroid_;
  bool haveLast_ = false;
  bool refining_ = false;          // startRefining: only a still run ends it
  float provisionalHeightMm_ = 0;  // startRefining's
  bool fromStill_ = false;
  CalibrationStatus status_ = CalibrationStatus::Ok;
  BodyDims dims_;
};

}  // namespace skeltrack

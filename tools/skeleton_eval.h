// Scores the skeleton stages against the simulated world's ground truth: runs
// the simulated scene in-process, feeds its depth frames (with either the true
// label maps or the middleware's own user stages) to skeltrack::BodyTracker,
// answers its events as skelcastServer's tracker does (pose -> calibrate ->
// track, retry on failure) and accumulates joint errors, tracking and timing.
// Used by the tests, the benchmark and the report command; never by the
// middleware itself. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "body.h"
#include "model.h"
#include "users.h"

namespace skeleval {

// The 15 joints that trackers of this sensor class report (OpenNI ids).
constexpr int kMainJoints[15] = {1, 2, 3, 6, 7, 9, 12, 13, 15, 17, 18, 20, 21, 22, 24};

struct ErrorStats {
  double sumMm = 0;
  long count = 0;
  long within100 = 0;
  void add(double e) {
    sumMm += e;
    ++count;
    within100 += e <= 100;
  }
  double meanMm() const { return count ? sumMm / count : 0; }
  double within100Share() const { return count ? double(within100) / count : 0; }
};

// A run of consecutive scored frames in which one main joint of one person
// was more than 100 mm off: where the big errors come from.
struct ErrorSpell {
  int person = 0;
  int joint = 0;            // OpenNI id
  int64_t firstFrame = 0;
  int frames = 0;
  double sumMm = 0, peakMm = 0;
  // What the person did when it began (from the truth): head above waist
  // (mm; low in bends and squats) and how far the shoulders are turned from
  // facing the sensor (degrees).
  float headAboveWaistMm = 0, turnDeg = 0;
};

struct SkeletonFigures {
  ErrorStats main15, hands, feet;
  std::vector<ErrorSpell> spells;  // finished spells, in the order they ended
  ErrorStats perJoint[24];    // every joint, by OpenNI id - 1
  long trackableFrames = 0;   // person-frames from the first successful calibration to leaving
  long trackedFrames = 0;     // of those, frames with a skeleton matched to that person
  int identitySwaps = 0;      // a user's skeleton switched to another person
  std::vector<int> poseToTracked;  // frames from holding the pose (or entering) to tracked, per person
  double msPerFrameSum = 0;   // CPU ms of the skeleton stages only
  long frames = 0;
  double lastUpdateMs = 0;
  long lastAllocations = 0;   // heap allocations inside the skeleton stages in the last frame
  double meanMsPerFrame() const { return frames ? msPerFrameSum / frames : 0; }
  // Systematic error: each joint's mean signed offset (estimate - truth, mm) in
  // the person's own frame (x = the person's right, y = up, z = backward): the
  // chest's axes for the upper body, the pelvis's for the legs.
  struct Bias {
    double sum[3] = {0, 0, 0};
    long count = 0;
    double mean(int axis) const { return count ? sum[axis] / count : 0; }
  } bias[24];
  // Orientation error (degrees) of each joint against the truth, where it has one.
  ErrorStats orientationDeg[24];
};

// One person's body dimensions, mm: calibrated by the tracker or measured on the truth.
struct PersonDims {
  int person = 0;
  float trueHeight = 0;      // the scripted figure's standing height
  skeltrack::BodyDims calibrated;
  // Lengths between ground-truth joints at calibration's end.
  float upperArm = 0, forearm = 0, thigh = 0, shin = 0, shoulderHalfWidth = 0, hipHalfWidth = 0, spine = 0,
        neckToHead = 0;
};

struct EvalOptions {
  std::string scene = "standing";
  bool needPose = true;
  bool trueLabels = true;      // false: labels from the middleware's user stages
  float smoothing = 0;
  int frames = 300;            // frames to run
  // Camera Mirror setting passed to the stages: -1 = the one under which the
  // simulated world's ground truth puts a facing person's left where the
  // joint convention does (the world's depth is never mirrored).
  int mirrored = -1;
  // Depth noise added to the world's frames (0: none), a Kinect-like axial
  // sigma of 1.425e-6 * z^2 mm (Khoshelham and Elberink 2012); fixed seed.
  bool depthNoise = false;
  bool answerEvents = true;    // false: the caller drives the tracker's requests itself
  int maxUsers = 0;            // > 0: only the first this many users reach the skeleton stages
  // Optional: returns a running count of heap allocations; the figures then
  // count those made inside the skeleton stages.
  long (*allocationCount)() = nullptr;
};

class SkeletonEval {
 public:
  explicit SkeletonEval(const EvalOptions& options);
  ~SkeletonEval();
  // Runs one frame; false once options.frames frames have run.
  bool step();
  void runAll() {
    while (step()) {
    }
  }
  const SkeletonFigures& figures() const;
  skeltrack::BodyTracker& tracker();
  // Events of the last frame (for the event-sequence tests).
  const std::vector<skeltrack::BodyEvent>& lastEvents() const;
  int64_t frame() const;
  const std::vector<skeltrack::UserBlob>& users() const;  // users in view in the last frame
  // A ground-truth joint (OpenNI id) of a person in the current frame; false if absent.
  bool truthPosition(int person, int joint, skeltrack::Vec3* out) const;
  // The ground-truth person (arrival id) a user's skeleton is matched to; 0 if none.
  int matchedPerson(skeltrack::UserId user) const;
  // Every person's first successful calibration, in the order they happened.
  const std::vector<PersonDims>& calibrations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skeleval

// skelcastSkeletonEval: skeleton figures of the middleware on a simulated scene.
//   skelcastSkeletonEval SCENE [frames] [nopose] [userstages] [smoothing=S] [bias]
// `bias` adds the systematic part of the error: each joint's mean offset in
// the person's own frame, arm orientation errors, and every calibrated
// person's dimensions next to the truth's.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model.h"
#include "skeleton_eval.h"

int main(int argc, char** argv) {
  skeleval::EvalOptions o;
  bool bias = false;
  if (argc > 1) o.scene = argv[1];
  if (argc > 2) o.frames = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "nopose")) o.needPose = false;
    else if (!std::strcmp(argv[i], "userstages")) o.trueLabels = false;
    else if (!std::strcmp(argv[i], "unmirrored")) o.mirrored = 0;
    else if (!std::strncmp(argv[i], "smoothing=", 10)) o.smoothing = float(std::atof(argv[i] + 10));
    else if (!std::strcmp(argv[i], "bias")) bias = true;
  }
  skeleval::SkeletonEval eval(o);
  eval.runAll();
  const auto& f = eval.figures();
  std::printf("scene %s frames %d: main15 %.1f mm (%.1f%% <= 100 mm), hands %.1f mm, feet %.1f mm\n",
              o.scene.c_str(), o.frames, f.main15.meanMm(), 100 * f.main15.within100Share(), f.hands.meanMm(),
              f.feet.meanMm());
  std::printf("tracked %.1f%% of %ld person-frames, swaps %d, %.2f ms/frame, start frames:", 
              f.trackableFrames ? 100.0 * f.trackedFrames / f.trackableFrames : 0.0, f.trackableFrames,
              f.identitySwaps, f.meanMsPerFrame());
  for (int s : f.poseToTracked) std::printf(" %d", s);
  std::printf("\n");
  std::vector<uint8_t> bytes;
  skeltrack::BodyDims d;
  if (std::getenv("SKELCAST_EVAL_JOINTS") && eval.tracker().saveCalibration(1, &bytes) &&
      skeltrack::dimsFromBytes(bytes.data(), bytes.size(), &d))
    std::printf("user 1: height %.0f upper arm %.0f forearm %.0f flank radius %.0f\n", d.height, d.upperArm,
                d.forearm, d.flankRadius);
  if (std::getenv("SKELCAST_EVAL_JOINTS"))
    for (int j = 0; j < 24; ++j) std::printf("  joint %2d: %.1f mm\n", j + 1, f.perJoint[j].meanMm());
  if (!bias) return 0;
  static const char* const kNames[24] = {"Head",     "Neck",     "Torso",    "Waist",   "CollarL", "ShoulderL",
                                         "ElbowL",   "WristL",   "HandL",    "TipL",    "CollarR", "ShoulderR",
                                         "ElbowR",   "WristR",   "HandR",    "TipR",    "HipL",    "KneeL",
                                         "AnkleL",   "FootL",    "HipR",     "KneeR",   "AnkleR",  "FootR"};
  std::printf("joint       mean mm  offset (right, up, back) mm   orientation deg\n");
  for (int j = 0; j < 24; ++j)
    std::printf("  %-9s %6.1f   %+6.1f %+6.1f %+6.1f          %5.1f\n", kNames[j], f.perJoint[j].meanMm(),
                f.bias[j].mean(0), f.bias[j].mean(1), f.bias[j].mean(2), f.orientationDeg[j].meanMm());
  std::printf("calibrated / true (mm): height, upper arm, forearm, thigh, shin, shoulder and hip half width, spine, "
              "neck to head; chest half width, trunk half depth\n");
  for (const skeleval::PersonDims& p : eval.calibrations()) {
    const skeltrack::BodyDims& c = p.calibrated;
    std::printf("  person %d: %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f; %.0f %.0f\n",
                p.person, c.height, p.trueHeight, c.upperArm, p.upperArm, c.forearm, p.forearm, c.thigh, p.thigh, c.shin,
                p.shin, c.shoulderHalfWidth, p.shoulderHalfWidth, c.hipHalfWidth, p.hipHalfWidth, c.spine, p.spine,
                c.neckToHead, p.neckToHead, c.chestHalfWidth, c.torsoRadius);
  }
}

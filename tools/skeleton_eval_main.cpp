// skelcastSkeletonEval: skeleton figures of the middleware on a simulated scene.
//   skelcastSkeletonEval SCENE [frames] [nopose] [userstages] [smoothing=S] [bias] [spells[=N]]
// `spells` lists where the errors over 100 mm come from: each main joint's
// share of them and the N (default 20) worst runs of frames, worst first.
// `bias` adds the systematic part of the error: each joint's mean offset in
// the person's own frame, arm orientation errors, and every calibrated
// person's dimensions next to the truth's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "model.h"
#include "skeleton_eval.h"

// Turns command-line words into EvalOptions, runs the whole simulation through SkeletonEval, then
// prints from the figures it gathered. The summary comes first; the user 1 and per-joint lines
// appear only when SKELCAST_EVAL_JOINTS is set. The spell list and the bias tables follow on
// request. Nothing is measured here, so the printing has to come after runAll().
int main(int argc, char** argv) {
  skeleval::EvalOptions o;
  bool bias = false;
  int spells = 0;
  if (argc > 1) o.scene = argv[1];
  if (argc > 2) o.frames = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    // Options may come in any order from the third argument on, and a word that matches none of
    // them is skipped silently.
    if (!std::strcmp(argv[i], "nopose")) o.needPose = false;
    else if (!std::strcmp(argv[i], "userstages")) o.trueLabels = false;
    else if (!std::strcmp(argv[i], "unmirrored")) o.mirrored = 0;
    else if (!std::strncmp(argv[i], "smoothing=", 10)) o.smoothing = float(std::atof(argv[i] + 10));
    else if (!std::strcmp(argv[i], "bias")) bias = true;
    else if (!std::strncmp(argv[i], "spells", 6)) spells = argv[i][6] == '=' ? std::atoi(argv[i] + 7) : 20;
  }
  skeleval::SkeletonEval eval(o);
  eval.runAll();
  const auto& f = eval.figures();
  std::printf("scene %s frames %d: main15 %.1f mm (%.1f%% <= 100 mm), hands %.1f mm, feet %.1f mm\n",
              o.scene.c_str(), o.frames, f.main15.meanMm(), 100 * f.main15.within100Share(), f.hands.meanMm(),
              f.feet.meanMm());
  // The 100.0 makes the division floating point: 45 tracked of 60 trackable frames prints 75.0%.
  // With no trackable frames it prints 0 instead of dividing by zero.
  std::printf("tracked %.1f%% of %ld person-frames, swaps %d, %.2f ms/frame, start frames:", 
              f.trackableFrames ? 100.0 * f.trackedFrames / f.trackableFrames : 0.0, f.trackableFrames,
              f.identitySwaps, f.meanMsPerFrame());
  for (int s : f.poseToTracked) std::printf(" %d", s);
  std::printf("\n");
  std::vector<uint8_t> bytes;
  skeltrack::BodyDims d;
  // The order of the && matters: saveCalibration fills bytes before dimsFromBytes reads them, and
  // d is printed only if both succeed.
  if (std::getenv("SKELCAST_EVAL_JOINTS") && eval.tracker().saveCalibration(1, &bytes) &&
      skeltrack::dimsFromBytes(bytes.data(), bytes.size(), &d))
    std::printf("user 1: height %.0f upper arm %.0f forearm %.0f flank radius %.0f\n", d.height, d.upperArm,
                d.forearm, d.flankRadius);
  if (std::getenv("SKELCAST_EVAL_JOINTS"))
    for (int j = 0; j < 24; ++j) std::printf("  joint %2d: %.1f mm\n", j + 1, f.perJoint[j].meanMm());
  // Indexed by OpenNI id - 1, like perJoint and bias: id 9 is kNames[8], HandL. Keep the order.
  static const char* const kNames[24] = {"Head",     "Neck",     "Torso",    "Waist",   "CollarL", "ShoulderL",
                                         "ElbowL",   "WristL",   "HandL",    "TipL",    "CollarR", "ShoulderR",
                                         "ElbowR",   "WristR",   "HandR",    "TipR",    "HipL",    "KneeL",
                                         "AnkleL",   "FootL",    "HipR",     "KneeR",   "AnkleR",  "FootR"};
  if (spells > 0) {
    // Frames over 100 mm per joint, then the worst spells by summed error.
    long over[24] = {}, total = 0;
    // A spell of 12 frames adds 12 to its joint and to the total. Joint ids must be 1 to 24 to
    // stay inside the array.
    for (const skeleval::ErrorSpell& s : f.spells) over[s.joint - 1] += s.frames, total += s.frames;
    std::printf("joint-frames over 100 mm: %ld of %ld (", total, f.main15.count);
    for (int j : skeleval::kMainJoints)
      if (over[j - 1]) std::printf(" %s %ld", kNames[j - 1], over[j - 1]);
    std::printf(" )\n");
    std::vector<skeleval::ErrorSpell> worst = f.spells;
    // Ranking by summed error weighs length as well as size: 30 frames averaging 150 mm (4500)
    // come before 5 frames averaging 400 mm (2000).
    std::sort(worst.begin(), worst.end(), [](auto& a, auto& b) { return a.sumMm > b.sumMm; });
    std::printf("person joint      frames        mean   peak mm  head above waist  turned\n");
    for (size_t i = 0; i < worst.size() && int(i) < spells; ++i) {
      const skeleval::ErrorSpell& s = worst[i];
      // The printed range includes its last frame: a spell of 5 frames starting at 100 shows as
      // 100-104.
      std::printf("  %d    %-9s %5lld-%-5lld %6.0f %6.0f       %5.0f mm      %3.0f deg\n", s.person, kNames[s.joint - 1],
                  (long long)s.firstFrame, (long long)(s.firstFrame + s.frames - 1), s.sumMm / s.frames, s.peakMm,
                  s.headAboveWaistMm, s.turnDeg);
    }
  }
  if (!bias) return 0;
  std::printf("joint       mean mm  offset (right, up, back) mm   orientation deg\n");
  // A positive offset means the estimate lies to the person's right, above or behind the truth.
  // orientationDeg reuses ErrorStats, so its meanMm() is in degrees here.
  for (int j = 0; j < 24; ++j)
    std::printf("  %-9s %6.1f   %+6.1f %+6.1f %+6.1f          %5.1f\n", kNames[j], f.perJoint[j].meanMm(),
                f.bias[j].mean(0), f.bias[j].mean(1), f.bias[j].mean(2), f.orientationDeg[j].meanMm());
  std::printf("calibrated / true (mm): height, upper arm, forearm, thigh, shin, shoulder and hip half width, spine, "
              "neck to head; chest half width, trunk half depth\n");
  for (const skeleval::PersonDims& p : eval.calibrations()) {
    const skeltrack::BodyDims& c = p.calibrated;
    // The value order must match the heading above. The last two have no slash because PersonDims
    // holds no true value for them.
    std::printf("  person %d: %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f %.0f/%.0f; %.0f %.0f\n",
                p.person, c.height, p.trueHeight, c.upperArm, p.upperArm, c.forearm, p.forearm, c.thigh, p.thigh, c.shin,
                p.shin, c.shoulderHalfWidth, p.shoulderHalfWidth, c.hipHalfWidth, p.hipHalfWidth, c.spine, p.spine,
                c.neckToHead, p.neckToHead, c.chestHalfWidth, c.torsoRadius);
  }
}

// Articulated ICP of the capsule model to the user's points.
#include "fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace skeltrack {

namespace {
constexpr int kParams = 3 + 3 * kSegmentCount;  // root translation, then a rotation vector per segment
// Residuals (mm): full weight inside kHuberMm, then falling; points farther
// than kOutlierMm from every capsule are not the body (label noise, an object).
constexpr float kHuberMm = 30, kOutlierMm = 220;
constexpr float kInlierMm = 40;  // a point within this of the surface supports its segment
constexpr int kMinSupport = 6;   // points for a segment to count as seen
// Levenberg-Marquardt damping: relative (keeps steps short where data is
// weak) plus a small absolute term so unseen segments hold still.
constexpr float kRelativeDamping = 0.3f;
constexpr float kAbsoluteDampingRot = 2e5f;  // mm^2 per radian^2
constexpr float kAbsoluteDampingTrans = 20;  // per mm^2

// A person cut by the left or right border. A limb whose elbow, knee, hand
// or ankle (or a leg whose hip) lies beyond that border, or within
// kBorderHoldMm of it, is not seen: the points at the border (the other leg,
// the trunk's edge) would pull it into the view, folded onto the visible half.
// It keeps its pose relative to the trunk instead, and its points move
// neither it nor the body.
constexpr float kBorderHoldMm = 60;
// A held limb comes back onto a detected hand or foot only this far inside the
// view: a far end at the border is where the view ends, not the limb's.
constexpr float kBorderTipMm = 60;
// ...except a raised hand's: an arm cut by the border where the view ends
// across it shows its end near the shoulder's height, while a forearm raised
// along the border ends this share of a forearm above the shoulder (a fast
// raise swings the hand out beyond the border, and it comes back along it).
constexpr float kRaisedTipShare = 1.0f;
// A held arm hanging down, on someone walking out through that side, whose
// capsule shows over something farther away within this (mm, along the image
// row) of the person's own pixels lies in the gap beside the body, the model's
// arm a little inward of the real one; it stays held. Let go there, the hip's
// points folded the hand onto the visible half (up to 240 mm off on the
// tuning scenes). A raised arm lowered into the view passes beside the head
// and shoulder, and an arm coming into view beside someone walking in is the
// real one: both are let go as before (held, close was 3 mm and 1.3 points
// worse).
constexpr float kHeldArmBesideMm = 60;
// Walking out: the trunk moved toward that border by more than this (mm) over the last fit.
constexpr float kLeavingStepMm = 10;
// Half a body does not show which way the trunk turns: the trunk's turn about
// the up axis is damped (mm^2 per radian^2, 50 times the usual), or the hidden
// half swings into the view.
constexpr float kSideCutTurnDamping = 1e7f;
// A leg whose hip lies beyond that border is unseen: the person stands or
// walks, so each fit turns it this share of the way towards hanging straight
// under the hip, about a second at 30 frames/s.
constexpr float kHeldLegEaseShare = 0.1f;
// An arm whose shoulder is beyond that border eases to hanging: the forearm
// as fast as a leg, the upper arm over about three seconds, since where it
// was last seen still says more than the average pose while the trunk's
// place (fitted on half a body) is itself tens of millimetres off.
constexpr float kHeldUpperArmEaseShare = 0.3f * kHeldLegEaseShare;
// A relaxed arm hangs clear of the hip: the upper arm about 10 degrees out
// from the trunk, the forearm about 10 degrees further (tan 10 deg).
constexpr float kHangingArmOut = 0.176f;

// Clothing over the legs (a skirt, a coat) is a surface in front of the
// thighs: fitted as skin it pulls the thighs forward and bends the knees
// (about 100 mm on the tuning scenes). At the first init after calibration
// the person stands upright: with the legs held straight under the settled
// trunk (the limbs follow the segments after kHead), a leg capsule whose points lie well in front of it is clothed and
// grows by their median distance, so its axis stays inside the leg.
constexpr float kClothMinMm = 15;         // less is the capsules' own misfit to bare legs
constexpr float kClothMaxMm = 100;        // more is not clothing but a leg out of place
constexpr float kClothBinMm = 5;
constexpr int kClothSettleSteps = 6;      // enough to turn and place the trunk
constexpr float kHeldDamping = 1e12f;     // mm^2 per radian^2: a held segment does not turn
constexpr int kClothMinPoints = 12;       // points for a median worth trusting
// A sensor looking down (kLevelSensorCos) sees the legs from above: the ray
// to a thigh runs down along it, and the cloth standing off the thigh toward
// the camera lies in the capsule's cross-section, not along the ray itself.
// Measured along the ray, cloth points fell off the capsule's middle strip
// and what was left read half the cloth (the knees then sat on the cloth, 80
// to 100 mm in front), so from above it is measured across (clothAcross_).
// Level, the two directions agree.
// Seen from above, the leg capsules pad no farther than this: people
// calibrated while still walking in read up to 95 mm over the lower thigh (a
// coat's hem swinging off the leg), and a capsule padded that far let the
// knees settle on the hem, 50 mm in front with the feet lifted (measured on
// the tuning scenes; level, the padding is used as measured).
constexpr float kClothMaxLookingDownMm = 60;
constexpr float kClothStripShare = 0.7f;  // of the radius: the capsule's middle as the camera sees it
// A coat hangs from the shoulders and stands off the belly more the lower it
// gets: the trunk's main capsule is padded at the waist by what is measured
// over its lower part (below this share of its length, well under the points
// the trunk was settled on), the padding fading to none at the chest. Unpadded,
// that cloth pulled the waist 30 to 70 mm toward the camera and the hips and
// knees with it (measured on the tuning scenes, level and looking down).
// While a left or right border cuts the person the belly is not padded: only
// half of it is seen, and the padded trunk carried the limbs held beyond the
// border 10 mm or so further off.
constexpr float kBellyMeasureShare = 0.6f;

// The person's top may stand this far above the model's before the fit
// counts as lost: the head's curve and the noise at range give tens of mm.
constexpr float kTopUnexplainedMm = 150;
// A person's top is a surface: at most this many points more than
// kTopGapMm above the rest are something else's (a hand is a few points
// once subsampled; the head's points lie tens of mm apart in height).
constexpr int kTopFragmentPoints = 12;
constexpr float kTopGapMm = 150;
// A shin rises at most this far above level from its knee (sin 15 deg):
// standing, walking, squatting, sitting or kicking forward, people keep the
// ankle below the knee. A shin folded up behind a hanging thigh, its foot at
// hip height, is hidden there and nothing in the depth pulls it down (after
// a squat in a coat the model kept that for hundreds of frames).
constexpr float kShinMaxRiseSin = 0.26f;
// A knee folded past this (degrees between thigh and shin) with its ankle
// above this share of the leg's length, no detected end near its foot (one
// nearer a hand is the hand's), and two ends detected low: the leg was
// folded up behind the thigh, hidden there so nothing in the depth pulls it
// down, while the other leg stands on both feet (after a squat or a kick, for
// hundreds of frames; a shin left folded after a kick sits at about 90
// degrees, so a squat's depth is not needed). A foot really raised shows as a
// detected end of its own.
constexpr float kFoldedKneeDeg = 80;
constexpr float kFoldedAnkleShare = 0.45f;
constexpr float kRadToDeg = 57.2958f;
// The trunk leaning back this far (degrees from the floor's up, towards the
// back of the pelvis) is no pose people hold: it is the fit of a squat or
// bend in a coat or skirt, the hips slid forward onto the cloth in front of
// the knees and the chest pulled back onto the trunk (40-57 degrees). No
// good fit on the tuning scenes leans back more than 30.
constexpr float kBackLeanDeg = 40;
// The head tips at most this far (degrees) from the neck-trunk axis to a
// side or forward, and kHeadBackDeg backward (blended between by the
// direction): people rarely tip it more than 30-35 degrees, and nothing else
// holds the head on the neck (a fit once tipped it 43 degrees forward, the
// head 150 mm off, for 90 frames). A head still within the limit of the
// floor's up is left alone: on heavy people in coats the model's trunk leans
// back a little and the head, tipped 35-55 degrees forward of it, sits
// within 20 mm of the truth. Only while the trunk stands within about 20
// degrees of the floor's up (cos): bent or squatting, the head is held up to
// look ahead and the limits are no guide.
constexpr float kHeadSideDeg = 35;
constexpr float kHeadFrontDeg = 35;
constexpr float kHeadBackDeg = 50;
constexpr float kHeadLimitLeanCos = 0.94f;
// A head tipped more than this (degrees) from the trunk's axis is tried
// straight on the neck as well, kept if that explains the points better: a
// forearm raised fast past the head pulled it 35 degrees onto the hand, and
// it stayed there beside the raised forearm (130 mm off for 65 frames).
constexpr float kHeadTrialDeg = 20;
// Knees or ankles crossed past each other (left and right along the hips'
// axis) by more than this many shin widths: the legs were fitted onto each
// other's points. Seen as an X of the shins under knees side by side (after
// a kick, walking back; once for 200 frames, the feet 200 mm off) and as
// crossed thighs from a placement on someone walking in (the knees 170 mm
// off for 100 frames). People crossing their ankles standing cross them by
// about a shin's width.
constexpr float kCrossedLegsShinWidths = 1.5f;
// Knees alone are tried uncrossed past half a shin's width: nobody stands
// with the knees crossed over feet apart. After a kick beside a side border
// the thighs were fitted onto each other's points, the knees crossed by 100
// to 110 mm and 126 mm off on average for 60 frames ("sidle"); the trial is kept
// only if it explains the points better.
constexpr float kCrossedKneesShinWidths = 0.5f;
// recover's crouched or bent candidates: trunk leans forward (degrees) from
// a squat's to a deep bend's, and (kLeanOverFeet) the lean that stands the
// hips on straight legs over the feet seen: between the fixed leans a bend
// was placed with the hips 300 mm ahead of the feet or the knees folded 30
// degrees to reach them (perched, coats, 70 degree bends). Each is fitted
// for kRecoverIterations steps.
constexpr float kLeanOverFeet = -1;
constexpr float kBentLeansDeg[] = {20, 45, 70, kLeanOverFeet};
constexpr int kRecoverIterations = 10;
// The person's top this far above the head of a model placed bent, or above
// their lowest top since the placement: they are rising (the head's curve
// and the noise at range give tens of mm).
constexpr float kRisenMm = 150;
// A knee bent less than this (cos 30 deg) is straight: a bent placement has
// stood up; so has one whose person's top reaches this share of their height.
constexpr float kUprightShare = 0.93f;
// Up again from a bent placement while the fitted trunk still leans more
// than this (degrees): the person is rising out of a bend, not standing; a
// standing placement then read the trunk 20 degrees upright of it (perched,
// 100 mm off for a few frames), so the fit carries on instead.
constexpr float kStoodLeanDeg = 30;
// The person's top below this share of their height while fewer than this
// share of their points lie near the standing model: they are going down
// into a squat or a deep bend. Someone sitting down or bending a little is
// still explained by the standing fit (on the top alone, people sitting down
// were placed crouched: 8 mm worse on the tuning scenes).
constexpr float kSinkingShare = 0.8f;
constexpr float kSinkingInlierShare = 0.85f;
// ...or their top, under kUprightShare of their height and lower than at the
// last fit, while the standing fit leans back more than this (degrees): a
// coat's front explains the points well enough as the fit slides onto it
// (perched and coats, inlier share 0.85-0.98 all the way down), and nobody
// standing or sitting down leans back so (seated: under 6). A model
// placed crouched on the way down that leans back so again is placed anew:
// as the person went on down, its fit slid back onto the coat too (coats:
// from 7 degrees forward to 44 back in 10 frames).
constexpr float kSinkingBackLeanDeg = 10;
constexpr float kStraightKneeCos = 0.866f;
constexpr int kLegJointsL[3] = {jHipL, jKneeL, jAnkleL}, kLegJointsR[3] = {jHipR, jKneeR, jAnkleR};
// The feet are the points this low (mm above the floor), if this many show.
constexpr float kFeetBandMm = 150;
constexpr int kFeetMinPoints = 8;
// Points in front of the model (between the camera and a capsule, within
// its outline) cost this share in fitEnergy: cloth hangs there, a coat's
// front from the chest to the knees in a squat. While the model is placed
// bent they pull with this share in the fit too: at full weight the coat's
// front drew the crouched hips and knees onto it again.
constexpr float kInFrontShare = 0.25f;
// Seen from above, the cloth in front of a crouched model pulls with this
// share in the fit: the coat's front still drew the trunk 150 mm toward the
// camera (perched squat in a coat). Level, a smaller share sank the model
// behind the coat in squats that had fitted well (coats person 1's squat,
// 85 -> 134 mm).
constexpr float kInFrontLookingDownShare = 0.1f;
// A clothed person whose trunk leans forward more than this (degrees), in a
// squat or a bend, has the coat or skirt hanging from the chest or waist
// straight to the knees, well in front of the hips. Its points (front and
// sides) drew the pelvis and thighs forward and down onto it (in a 65 degree
// bend the trunk read 30 degrees short); where that hanging cone explains a
// point better than the body, it pulls with this share only.
constexpr float kHangingClothLeanDeg = 15;
constexpr float kHangingClothShare = 0.1f;
// Under a sensor looking down (kLevelSensorCos) on someone standing (their
// top at kUprightShare of their height, not placed bent), the points this
// low (in ankle heights over the floor) are the foot's: the model has no
// foot, and fitted at full weight to the shin's end they drew the ankle
// toward the toes, 60 mm nearer the camera and lower. They pull with
// kFootPointShare: dropped outright, the shins of people going down into a
// squat in a coat swung forward onto the coat's front, the feet 500 mm off
// (measured on the tuning scenes). Level, the foot seen from the front holds
// the ankle's depth, and discounting it measured worse.
constexpr float kFootTopAnkleHeights = 2;
constexpr float kFootPointShare = 0.5f;
// Under a sensor looking down on someone standing (as for kFootPointShare),
// a knee whose shin fewer than kStraightLegSupport points hold (the last
// fit's count) is drawn toward the line from its hip to its ankle with
// kStraightLegWeight: the leg is hidden under a skirt or coat or beyond the
// bottom border, and left to the cloth the knee bent forward onto it
// (walking, the feet then swung 200 to 400 mm off, measured on the tuning
// scenes). A shin the points hold keeps its bend: drawn straight, a kick's
// leg swung forward whole.
constexpr float kStraightLegWeight = 20;
constexpr int kStraightLegSupport = 40;
// Someone in a coat or skirt whose trunk leans forward more than
// kHangingClothLeanDeg, feet on the floor, bends over the hips: the trunk
// pivots about them, and they stay over the feet (or go back, in a squat).
// The cloth hanging in front hides the thighs, and the fit slid the hips
// 100 to 240 mm forward onto it and down, the trunk reading 30 degrees short
// (coats and perched, 65 to 70 degree bends). Hips further ahead of the
// ankles than kHipsAheadMm are drawn back with kHipsOverFeetWeight, while
// the person's top is under kUprightShare of their height (bent over).
constexpr float kHipsAheadMm = 30;
constexpr float kHipsOverFeetWeight = 200;
// Rising out of a bend, recover's bent candidate with both feet down and the
// hips this far ahead of the ankles (mm, along the trunk's lean) is no
// stance anyone holds: the weight stays over the feet. The 45 degree
// candidate hung the hips 300 mm ahead and 130 mm low over a 70 degree bend,
// yet explained the points best (perched: 116 mm off). Going down, the 70
// degree one it left read a 50 degree bend 15 degrees deep, and the fit
// rising from it took a raised hand behind for the person's own (coats).
constexpr float kPlacedHipsAheadMm = 150;
constexpr float kFootLiftedMm = 100;  // an ankle this far above its rest height is off the floor
// In a squat (hips under kCrouchedHipShare of the leg's length), a foot flat
// on the floor lets the ankle bend the shin forward at most this far
// (degrees from the floor's up, towards the body's front): people can reach
// 35-40 with the heels down, but a held squat keeps the shins nearer 20. In
// a coat the knees sit behind its front, and the fit drew them onto it, the
// shins leaning 55-60 degrees (perched, the knees 150-300 mm off); at a
// 40 degree limit they still settled 110-160 mm forward, the hips and trunk
// 100 mm with them. A knee past the limit is drawn back onto it with
// kShinLeanWeight, firm as a joint limit. Not while walking (a rear shin read
// wrong there is no squat's, and the limit only moved that error). Level as
// well since the trunk is held too (kSquatLeanDeg): alone, the limit moved a
// squat in a coat 6 mm the wrong way; with it, 30 mm the right way (coats).
constexpr float kShinMaxLeanDeg = 25;
constexpr float kShinLeanWeight = 200;
// Crouched with both feet down, the trunk leans forward at most this far
// (degrees from the floor's up) and is drawn back onto it with
// kShinLeanWeight: a squat keeps the trunk near upright (about 30 degrees)
// over the heels. Held in a coat, the fit tipped it forward onto the cloth
// over the thighs, the hips rising 250 mm while the head stayed, the squat
// read as a 60 degree bend (coats); with the knees drawn back it tipped as
// far (perched). A bend's hips stay above kCrouchedHipShare of the leg.
constexpr float kSquatLeanDeg = 35;
// Bent over (the trunk leaning forward more than kHangingClothLeanDeg, the
// top under kUprightShare of the height) in a skirt or coat, under a sensor
// looking down, with the hips no lower than a squat's and both feet down:
// the legs are straight under the cloth, and a knee folded less than this
// (degrees) is drawn straight with kStraightLegWeight whatever its shin's
// support. The cloth hanging in front drew the knees 100-130 mm forward,
// the hips 20-40 mm low (perched, 50 and 70 degree bends).
constexpr float kBentOverKneeDeg = 25;

// Dense symmetric solve (Cholesky); false if the matrix is not positive definite.
bool choleskySolve(float* A, float* b, int n) {
  for (int j = 0; j < n; ++j) {
    float d = A[j * n + j];
    for (int k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
    if (d <= 0) return false;
    d = std::sqrt(d);
    A[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      float s = A[i * n + j];
      for (int k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
      A[i * n + j] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    float s = b[i];
    for (int k = 0; k < i; ++k) s -= A[i * n + k] * b[k];
    b[i] = s / A[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    float s = b[i];
    for (int k = i + 1; k < n; ++k) s -= A[k * n + i] * b[k];
    b[i] = s / A[i * n + i];
  }
  return true;
}

// Each segment's chain of ancestors, root first (parameter indices then only grow).
struct Chains {
  int chain[kSegmentCount][kSegmentCount];
  int length[kSegmentCount];
  Chains() {
    for (int s = 0; s < kSegmentCount; ++s) {
      int n = 0;
      for (int a = s; a >= 0; a = kSegmentParent[a]) chain[s][n++] = a;
      std::reverse(chain[s], chain[s] + n);
      length[s] = n;
    }
  }
};
const Chains kChains;

// Free space: samples along each capsule's camera-facing surface.
constexpr int kFreeSpaceSamples = 4;      // per capsule
constexpr float kFreeSpaceWeight = 6;     // one sample stands for a patch of many points
constexpr float kFreeSpaceMarginMm = 60;  // depth noise and the capsules' rough shape
// Under a sensor looking down, a leg drawn where the floor shows through
// (the rear foot of a stride, hidden behind the front leg or a coat) goes
// behind what hides it: to the nearest pixel of the person no nearer than
// the surface there, its low part (under a shin's length above the floor)
// along the floor at its own height. Pulled at its own depth it only rose
// off the floor, and the rear foot stayed 60-190 mm too near the camera
// (tuning scenes). Not from a level sensor, which sees the rear foot beside
// the front one: there it lost people in coats. Each step draws a leg at
// most kHiddenLegBackMm farther.
constexpr float kHiddenLegBackMm = 600;
// Pull of a knee or ankle below the view towards hanging (see unseenLegs):
// a few points' worth, so any leg the view shows is fitted to it.
constexpr float kUnseenLegWeight = 20;
// Walking toward or away from a sensor looking down, a stride puts a foot
// 200-300 mm ahead of or behind the hips: hung straight under them, a foot
// still in the view's bottom rows read 300-450 mm off (tuning scenes). A
// thigh the points hold keeps its knee, the shin hanging from there; with
// the hips moving along the floor faster than kWalkingStepMm per fit (0.3
// m/s at 30 frames/s, smoothed with kHipsStepShare) an ankle whose shin the
// points hold is left to them. Standing, the hanging guess is right.
constexpr float kWalkingStepMm = 10;
constexpr float kHipsStepShare = 0.3f;
// A clothed leg's knee this near the bottom border (share of the image's
// height, 40 px of 480) is drawn too: only a strip of skirt or coat shows
// under it, and the hem pulls the knee forward before it leaves the view.
// Not the ankle: with the knee in view the shin shows and holds it (drawn,
// walking and squatting feet at the border went astray), nor a bare leg's
// knee, which the points hold. Hips lower than kCrouchedHipShare of the
// leg's length are a squat's, its knees rightly forward.
constexpr float kUnseenLegMarginShare = 1.0f / 12;
constexpr float kCrouchedHipShare = 0.85f;

// Adds a point-to-point residual (model point m -> target t) for a point on
// `seg` to the normal equations.
void addPointResidual(Vec3 m, Vec3 t, int seg, float weight, const PosedBody& posed, float* A, float* g) {
  const Vec3 r = m - t;
  const float len = norm(r);
  const float w = weight * (len < kHuberMm ? 1.0f : kHuberMm / len);
  int idx[3 + 3 * kSegmentCount];
  float J[3][3 + 3 * kSegmentCount];
  int k = 0;
  for (int a = 0; a < 3; ++a) {
    idx[k] = a;
    for (int row = 0; row < 3; ++row) J[row][k] = row == a;
    ++k;
  }
  const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < kChains.length[seg]; ++i) {
    const int a = kChains.chain[seg][i];
    const Vec3 v = m - posed.origin[a];
    for (int row = 0; row < 3; ++row) {
      const Vec3 c = cross(v, axes[row]);  // d(m . e_row)/d(delta) = (v x e_row)
      J[row][k] = c.x;
      J[row][k + 1] = c.y;
      J[row][k + 2] = c.z;
    }
    idx[k] = 3 + 3 * a;
    idx[k + 1] = 4 + 3 * a;
    idx[k + 2] = 5 + 3 * a;
    k += 3;
  }
  const float e[3] = {r.x, r.y, r.z};
  for (int row = 0; row < 3; ++row)
    for (int i = 0; i < k; ++i) {
      const float wi = w * J[row][i];
      if (wi == 0) continue;
      g[idx[i]] += wi * e[row];
      for (int j = 0; j <= i; ++j) A[idx[i] * kParams + idx[j]] += wi * J[row][j];
    }
}

// Re-seating limbs onto detected extremities.
// The model's ends.
enum End { eHead, eHandL, eHandR, eFootL, eFootR };
constexpr int kEndSegment[5] = {kHead, kForearmL, kForearmR, kShinL, kShinR};
// A detection within this of the head is the head's, never a limb's.
constexpr float kHeadMatchMm = 200;
// An end farther than this from every detection has lost its limb, and a
// detection farther than kUnexplainedMm from the whole model is body the
// model does not cover: together they call for re-seating the limb.
constexpr float kLostMm = 220;
constexpr float kUnexplainedMm = 120;
constexpr float kReachSlack = 1.1f;  // noise and the tip's place on the hand or foot
constexpr float kFootHeightShare = 0.4f;  // feet to re-seat onto lie below this share of the leg's length
constexpr int kHeldSupport = 20;          // points on a shin that show the leg is where the model has it

float capsuleDistance(Vec3 p, const PosedBody& posed, const BodyModel& model) {
  float best = 1e9f;
  for (int c = 0; c < kCapsuleCount; ++c)
    best = std::min(best, norm(p - closestOnSegment(p, posed.capA[c], posed.capB[c])) - model.capsules[c].radius);
  return best;
}

// Where a detected tip would lie on the model's end: the far end of the hand
// or foot capsule, or the upper head, on the surface facing the sensor.
Vec3 endPoint(int e, const PosedBody& posed, const BodyModel& model) {
  int cap = -1;
  for (int c = 0; c < kCapsuleCount; ++c)
    if (model.capsules[c].segment == kEndSegment[e] && (cap < 0 || e != eHead)) cap = c;  // limbs: the last, hand or foot
  const float r = model.capsules[cap].radius;
  Vec3 p;
  if (e == eHead) p = posed.capA[cap] + posed.world[kHead].col(1) * (0.5f * r);
  else p = posed.capB[cap];
  return p - normalized(p) * (0.7f * r);
}

// The three highest points' heights over the floor, highest first: the
// highest two may be noise. A few points standing more than kTopGapMm above
// all the rest are not the person's top: someone else's raised hand behind
// the head, handed to this person where their head cuts it off in the view
// (a coat bend rising under it read as upright at once, and the fit was
// placed standing: 240 mm spikes).
void highestThree(const UserCloud& cloud, const Ground& ground, float top[3]) {
  float high[kTopFragmentPoints + 3];  // the highest heights, highest first
  int n = 0;
  for (const Vec3& p : cloud.points) {
    const float h = ground.height(p);
    if (n == kTopFragmentPoints + 3 && h <= high[n - 1]) continue;
    int i = n < kTopFragmentPoints + 3 ? n++ : n - 1;
    for (; i > 0 && high[i - 1] < h; --i) high[i] = high[i - 1];
    high[i] = h;
  }
  int from = 0;  // below the last gap among the highest few
  for (int i = 0; i < kTopFragmentPoints && i + 1 < n; ++i)
    if (high[i] - high[i + 1] > kTopGapMm) from = i + 1;
  for (int k = 0; k < 3; ++k) top[k] = from + k < n ? high[from + k] : -1e9f;
}

// The centre line of a person cut by the left or right border: what is seen
// is the near half (or less), so the middle of it lies towards the view; the
// body's own half width from the inner edge of the trunk band does not.
float sideCutCentre(const UserCloud& cloud, const Ground& ground, const FrontalView& v, const BodyDims& dims) {
  // Lateral coordinates grow towards the cut border with this sign.
  const float toCut = (cloud.cutRight ? 1.0f : -1.0f) * (v.lateral.x >= 0 ? 1.0f : -1.0f);
  float top = -1e9f;
  for (const Vec3& p : cloud.points) top = std::max(top, ground.height(p));
  float inner = 1e9f;  // the trunk band's extreme away from the border, times toCut
  for (const Vec3& p : cloud.points) {
    const float h = ground.height(p);
    if (h > 0.5f * top && h < 0.68f * top) inner = std::min(inner, toCut * dot(v.lateral, p));
  }
  if (inner > 1e8f) return v.centre;
  const float centre = toCut * (inner + dims.shoulderHalfWidth + dims.armRadius);
  return (centre - v.centre) * toCut > 0 ? centre : v.centre;
}

// v without its part along the capsule a-b: a direction in its cross-section.
Vec3 acrossAxis(Vec3 v, Vec3 a, Vec3 b) {
  const Vec3 ab = b - a;
  const float l2 = dot(ab, ab);
  return l2 > 1 ? v - ab * (dot(v, ab) / l2) : v;
}

// The line of sight through p passes through a capsule behind it (within
// its outline, sampled at five points along its axis): p is in front of the model.
bool inFrontOfModel(Vec3 p, const PosedBody& posed, const BodyModel& model) {
  const Vec3 ray = normalized(p);
  const float range = norm(p);
  for (int c = 0; c < kCapsuleCount; ++c) {
    const Vec3 a = posed.capA[c], b = posed.capB[c];
    const float r2 = model.capsules[c].radius * model.capsules[c].radius;
    for (int i = 0; i <= 4; ++i) {
      const Vec3 m = a + (b - a) * (0.25f * i);
      const float t = dot(m, ray);
      const Vec3 off = m - ray * t;
      if (t > range && dot(off, off) < r2) return true;
    }
  }
  return false;
}

Mat3 columns(Vec3 x, Vec3 y, Vec3 z) {
  Mat3 r;
  r.m[0] = x.x; r.m[3] = x.y; r.m[6] = x.z;
  r.m[1] = y.x; r.m[4] = y.y; r.m[7] = y.z;
  r.m[2] = z.x; r.m[5] = z.y; r.m[8] = z.z;
  return r;
}

// A segment from `pivot` to `end` leaning forward (along `fwd`) past `limit`
// radians from `up`: where `end` goes turned back onto the limit in the plane
// of up and front, its length and side kept. False within the limit.
bool leanedPastLimit(Vec3 pivot, Vec3 end, Vec3 up, Vec3 fwd, float limit, Vec3* target) {
  const Vec3 s = end - pivot;
  const float u = dot(s, up), f = dot(s, fwd);
  if (u <= 0 || f <= u * std::tan(limit)) return false;
  const float r = std::sqrt(u * u + f * f);
  const Vec3 side = s - up * u - fwd * f;
  *target = pivot + side + up * (r * std::cos(limit)) + fwd * (r * std::sin(limit));
  return true;
}

}  // namespace

void SkeletonFitter::init(const BodyDims& dims, StartPose start, const Observation& obs, const Extremities* found,
                          bool recovering, bool standingStill) {
  const UserCloud& cloud = *obs.cloud;
  const Ground& ground = obs.ground;
  const Camera& camera = obs.frame->camera;
  camera_ = camera;
  ground_ = ground;
  bentPlaced_ = false;
  lowestTop_ = -1;
  lastTop_ = -1;
  hipsStep_ = 0;
  std::fill(std::begin(beyond_), std::end(beyond_), false);
  hipBeyond_[0] = hipBeyond_[1] = false;
  shoulderBeyond_[0] = shoulderBeyond_[1] = false;
  cut_[0] = cloud.cutLeft, cut_[1] = cloud.cutRight, cut_[2] = cloud.cutTop, cut_[3] = cloud.cutBottom;
  model_.build(dims, camera.mirrored);
  bellyCapsule_ = -1;
  for (int c = 0; c < kCapsuleCount && bellyCapsule_ < 0; ++c)
    if (model_.capsules[c].segment == kSpine) bellyCapsule_ = c;
  const float L = model_.leftSign;
  FrontalView v;
  Vec3 up = ground.up, facing{0, 0, -1}, base = cloud.centroid - ground.up * ground.height(cloud.centroid);
  if (frontalView(cloud, ground, &v)) {
    facing = v.facing;
    base = v.base;
    if (cloud.cutLeft != cloud.cutRight) base = base + v.lateral * (sideCutCentre(cloud, ground, v, dims) - v.centre);
  }
  // The points are the front surface; the body's axis is about a torso radius behind it.
  pose_.root = base + up * dims.legLength - facing * (0.6f * dims.torsoRadius);
  const Vec3 back = facing * -1.0f;
  const Vec3 x = normalized(cross(up, back));
  for (Mat3& m : pose_.local) m = Mat3{};
  pose_.local[kPelvis] = columns(x, up, back);
  if (start == StartPose::Psi) {
    pose_.local[kForearmL] = rotationBetween({L, 0, 0}, {0, 1, 0});
    pose_.local[kForearmR] = rotationBetween({-L, 0, 0}, {0, 1, 0});
  } else {
    pose_.local[kUpperArmL] = rotationBetween({L, 0, 0}, normalized(Vec3{0.15f * L, -1, 0}));
    pose_.local[kUpperArmR] = rotationBetween({-L, 0, 0}, normalized(Vec3{-0.15f * L, -1, 0}));
  }
  model_.pose(pose_, &posed_);
  if (!recovering) {
    // Settle the trunk (its turn, its depth) with the limbs held as they
    // start, the legs straight under it, and measure what covers the legs;
    // the fit itself then starts from the placed pose as before.
    clothAcross_ = looksDown(obs.ground.up);
    const BodyPose placed = pose_;
    auto settleAndMeasure = [&](bool upright) {
      pose_ = placed;
      model_.pose(pose_, &posed_);
      limbsHeld_ = true;
      trunkUpright_ = upright;
      for (int it = 0; it < kClothSettleSteps; ++it) step(obs, false);
      limbsHeld_ = trunkUpright_ = false;
      model_.pose(pose_, &posed_);
      measureClothing(cloud);
    };
    // Someone holding the pose stands upright: the trunk is then settled held
    // along the floor's up (only its turn free) on the head and shoulders alone,
    // above the shoulders less an arm's radius and not on the arms (held as the
    // pose is, not as the person holds it). Settled on the chest, which a coat
    // covers too, the trunk leaned back onto the cloth and hid part of what is
    // measured (the hips of heavy people in coats then sat 37 to 44 mm off,
    // upright 12 to 31, measured on the tuning scenes).
    // While a left or right border cuts the person the legs and pelvis keep the
    // reading taken on the chest: fitted on half a body, the fuller upright
    // reading pushed the leg in view back, turned and tilted the pelvis 5 to 10
    // degrees further and swung the leg held beyond the border (hanging under the
    // hip) 30 to 50 mm into the view.
    settleAndMeasure(false);
    std::copy(std::begin(clothMm_), std::end(clothMm_), std::begin(sideCutClothMm_));
    if (start == StartPose::Psi) {
      settleAndMeasure(true);
    } else if (standingStill && bellyPad_ > 0) {
      // A coat (cloth read in front of the belly) on someone standing still
      // with the arms down: the chest settle leans back onto it as in the pose
      // and reads too little (a heavy coat wearer's hips and knees sat 40 and
      // 54 mm off after standing still, 18 and 24 in the pose, on the tuning
      // scenes). The upright settle reads more but not always: the hanging arms
      // can turn it and set one leg forward, which the twins' smaller reading
      // then loses; each settle only hides cloth, so each capsule keeps the
      // larger. A skirt (nothing in front of the belly) read upright too much.
      const float chestBellyMm = bellyPad_;
      settleAndMeasure(true);
      for (int c = 0; c < kCapsuleCount; ++c) clothMm_[c] = std::max(clothMm_[c], sideCutClothMm_[c]);
      bellyPad_ = std::max(bellyPad_, chestBellyMm);
    }
    pose_ = placed;
  }
  // Cloth stands off the body toward the camera only: behind the legs (and
  // between them) the depth sensor sees nothing of it, so the padding is a
  // one-sided offset on the capsule's camera-facing side (frontPad_).
  for (int c = 0; c < kCapsuleCount; ++c) frontPad_[c] = clothMm_[c];
  model_.pose(pose_, &posed_);
  reseats_ = 0;
  // Someone placed anew while partly beyond a left or right border (coming
  // back into the view): the limbs beyond it are unseen, and pulled onto the
  // part in view they cross the legs. They start hanging straight under the
  // trunk and keep that beyond the border, as while tracking.
  const bool comingIn = recovering && cloud.cutLeft != cloud.cutRight;
  // Not in the pose: the limbs start on the detections within their reach.
  if (found && start != StartPose::Psi && !comingIn) {
    reseatLimbs(*found, true);
  }
  // A few extra steps settle the model onto the person (every limb free:
  // the pose it starts from is nobody's to hold).
  placing_ = !comingIn;
  fit(obs, 10, found);
  placing_ = false;
}

void SkeletonFitter::clothing(float capsuleMm[kCapsuleCount], float* bellyMm) const {
  std::copy(std::begin(clothMm_), std::end(clothMm_), capsuleMm);
  *bellyMm = bellyPad_;
}

void SkeletonFitter::setClothing(const float capsuleMm[kCapsuleCount], float bellyMm) {
  std::copy(capsuleMm, capsuleMm + kCapsuleCount, std::begin(clothMm_));
  std::copy(std::begin(clothMm_), std::end(clothMm_), std::begin(frontPad_));
  bellyPad_ = bellyMm;
}

float SkeletonFitter::padAt(int c, Vec3 q) const {
  if (cut_[0] || cut_[1]) return sideCutClothMm_[c];
  if (c != bellyCapsule_ || bellyPad_ <= 0) return frontPad_[c];
  const Vec3 a = posed_.capA[c], ab = posed_.capB[c] - a;
  const float l2 = dot(ab, ab);
  const float t = l2 > 1 ? std::clamp(dot(q - a, ab) / l2, 0.0f, 1.0f) : 0;
  return frontPad_[c] + bellyPad_ * (1 - t);
}

void SkeletonFitter::measureClothing(const UserCloud& cloud) {
  // Per leg capsule, a histogram (kClothBinMm bins from 0; fixed storage, as
  // init also runs while tracking) of how far its points lie in front of the
  // capsule's camera-facing surface, in the capsule's cross-section under a
  // sensor looking down (kLevelSensorCos). Only points seen over the
  // capsule's middle count: a leg standing wider than the model shows as
  // points beside the capsule, not in front of it.
  constexpr int kBins = int(kClothMaxMm / kClothBinMm) + 1;
  int behind[kCapsuleCount] = {};
  int hist[kCapsuleCount][kBins] = {};
  int bellyBehind = 0, bellyHist[kBins] = {};
  for (const Vec3& p : cloud.points) {
    float best = 1e9f;
    int bestC = -1;
    Vec3 bestQ;
    for (int c = 0; c < kCapsuleCount; ++c) {
      const Vec3 q = closestOnSegment(p, posed_.capA[c], posed_.capB[c]);
      const float d = norm(p - q) - model_.capsules[c].radius;
      if (d < best) best = d, bestC = c, bestQ = q;
    }
    const int seg = model_.capsules[bestC].segment;
    // The pelvis too: a coat or skirt hangs in front of the hips as of the thighs.
    const bool measured = seg == kThighL || seg == kThighR || seg == kShinL || seg == kShinR || seg == kPelvis;
    // The belly's share along its capsule from the waist (0) to the chest (1).
    const Vec3 axis = posed_.capB[bestC] - posed_.capA[bestC];
    const float along = bestC == bellyCapsule_ && dot(axis, axis) > 1
                            ? dot(bestQ - posed_.capA[bestC], axis) / dot(axis, axis) : 1;
    const bool belly = bestC == bellyCapsule_ && along < kBellyMeasureShare;
    if (best > kOutlierMm || !(measured || belly)) continue;
    const float r = model_.capsules[bestC].radius;
    Vec3 ray = normalized(bestQ), pq = p - bestQ;
    if (clothAcross_) {
      const Vec3 across = normalized(acrossAxis(ray, posed_.capA[bestC], posed_.capB[bestC]));
      if (dot(across, across) > 0) ray = across, pq = acrossAxis(pq, posed_.capA[bestC], posed_.capB[bestC]);
    }
    const Vec3 lateral = pq - ray * dot(pq, ray);
    const float lat2 = dot(lateral, lateral);
    if (lat2 > kClothStripShare * kClothStripShare * r * r) continue;
    const float inFront = -dot(pq, ray) - std::sqrt(r * r - lat2);
    if (belly) {
      // Read as the padding at the waist that the taper gives here.
      if (inFront < 0) ++bellyBehind;
      else ++bellyHist[std::min(kBins - 1, int(inFront / (1 - along) / kClothBinMm))];
    } else if (inFront < 0) {
      ++behind[bestC];
    } else {
      ++hist[bestC][std::min(kBins - 1, int(inFront / kClothBinMm))];
    }
  }
  bellyPad_ = 0;
  int bellyTotal = bellyBehind;
  for (int b = 0; b < kBins; ++b) bellyTotal += bellyHist[b];
  if (bellyTotal >= kClothMinPoints) {
    int seen = bellyBehind;
    for (int b = 0; b < kBins && 2 * seen < bellyTotal; ++b) {
      seen += bellyHist[b];
      if (2 * seen >= bellyTotal) bellyPad_ = b * kClothBinMm;
    }
    if (bellyPad_ < kClothMinMm) bellyPad_ = 0;
  }
  clothDoubtful_ = false;
  for (int c = 0; c < kCapsuleCount; ++c) {
    clothMm_[c] = 0;
    int total = behind[c];
    for (int b = 0; b < kBins; ++b) total += hist[c][b];
    if (total < kClothMinPoints) continue;
    // The median: where half the points lie farther in front.
    int seen = behind[c];
    for (int b = 0; b < kBins && 2 * seen < total; ++b) {
      seen += hist[c][b];
      if (2 * seen >= total) clothMm_[c] = b * kClothBinMm;
    }
    // Level, a reading at the cap is a leg out of place (a stride), not
    // cloth; seen from above, kClothMaxLookingDownMm bounds what a walk reads.
    clothDoubtful_ = clothDoubtful_ || (!clothAcross_ && clothMm_[c] >= kClothMaxMm);
  }
  // Clothes cover both legs alike, a leg set wider or forward shows on one:
  // each leg capsule keeps the smaller of its own and its twin's measure.
  clothTwinGapMm_ = 0;
  for (int c = 0; c < kCapsuleCount; ++c) {
    const int seg = model_.capsules[c].segment;
    if (seg != kThighL && seg != kShinL) continue;
    const int twin = c + kLegCapsules;
    clothTwinGapMm_ = std::max(clothTwinGapMm_, std::fabs(clothMm_[c] - clothMm_[twin]));
    const float m = std::min(clothMm_[c], clothMm_[twin]);
    clothMm_[c] = clothMm_[twin] = m < kClothMinMm ? 0 : clothAcross_ ? std::min(m, kClothMaxLookingDownMm) : m;
  }
}

bool SkeletonFitter::fit(const Observation& obs, int iterations, const Extremities* found) {
  camera_ = obs.frame->camera;
  ground_ = obs.ground;
  stoodUp_ = risen_ = sinking_ = false;
  if (!placing_) bringLimbsIntoView(*obs.cloud);
  markBeyondBorder(obs);  // posed_ is still the last fit's
  hangHeldLimbs();
  holdArmsInPose();
  if (found) reseatLimbs(*found, false);
  float top[3];  // the three highest points
  highestThree(*obs.cloud, ground_, top);
  upright_ = top[0] >= kUprightShare * model_.dims.height;
  footDiscounted_ = looksDown(ground_.up) && !bentPlaced_ && upright_;
  const Vec3 hipsBefore = posed_.joints[jWaist];
  for (int it = 0; it < iterations; ++it) step(obs, it == iterations - 1);
  model_.pose(pose_, &posed_);
  {
    const Vec3 moved = posed_.joints[jWaist] - hipsBefore;
    hipsStep_ += (norm(moved - ground_.up * dot(moved, ground_.up)) - hipsStep_) * kHipsStepShare;
  }
  uncrossLegs(obs, iterations);
  straightenHead(obs);
  // Less than a third of the points near the model: it has slipped off the person.
  if (inlierShare_ <= 0.33f) return false;
  // The person stands clearly taller than the model reaches: it has folded
  // up inside what it explains (a squat held after the person stood up,
  // the model crouched inside a coat with every point still near it).
  float modelTop = -1e9f;
  for (int c = 0; c < kCapsuleCount; ++c)
    modelTop = std::max(modelTop, std::max(ground_.height(posed_.capA[c]), ground_.height(posed_.capB[c])) +
                                      model_.capsules[c].radius);
  leanedBack_ = leansFarBack();
  if (bentPlaced_) {
    // Placed bent or crouched: once the person stands up, the head (not a
    // raised arm, which the fit swings up onto the rising top) must follow.
    float headTop = -1e9f;
    for (int c = 0; c < kCapsuleCount; ++c)
      if (model_.capsules[c].segment == kHead)
        headTop = std::max(headTop, std::max(ground_.height(posed_.capA[c]), ground_.height(posed_.capB[c])) +
                                        model_.capsules[c].radius);
    lowestTop_ = lowestTop_ < 0 ? top[2] : std::min(lowestTop_, top[2]);
    // The top rising that far above its lowest since the placement is the
    // person rising too: a crouched model fitted behind the coat's front
    // (kInFrontShare) keeps its head near a slowly rising top, never quite
    // kRisenMm under it, and stood up late, crossing someone passing in front.
    if (top[2] - headTop > kRisenMm || top[2] - lowestTop_ > kRisenMm) {
      // Rising: placed again bent at once, the head under the top (a
      // standing placement on someone half up leans back onto the cloth).
      risen_ = true;
      return false;
    }
    // Both knees nearly straight, or the top nearly as high as the person
    // is tall: standing again, the usual tests suffice.
    bool straight = true;
    for (const int* leg : {kLegJointsL, kLegJointsR}) {
      const Vec3 hip = posed_.joints[leg[0]], knee = posed_.joints[leg[1]], ankle = posed_.joints[leg[2]];
      straight = straight && dot(normalized(knee - hip), normalized(ankle - knee)) > kStraightKneeCos;
    }
    // Straight knees alone are a deep bend too: up again, the top is back
    // above kSinkingShare as well (or a bend is placed bent over and over).
    if ((straight && top[2] > kSinkingShare * model_.dims.height) || top[2] > kUprightShare * model_.dims.height) {
      bentPlaced_ = false;
      // Placed bent on the way down, the fit kept the limbs it had standing:
      // placed anew standing, the legs were once put crossed on the feet.
      stoodUp_ = !placedSinking_ && trunkLeanDeg() < kStoodLeanDeg;
    }
  }
  // Going down into a squat or deep bend: the standing fit slides onto the
  // cloth in front and leans back only once the person is nearly down.
  // Half a person, or one whose top is out of view, gives no top to go by.
  const bool falling = lastTop_ >= 0 && top[2] < lastTop_;
  if (!placing_) lastTop_ = top[2];
  sinking_ = !placing_ && !leanedBack_ && !cut_[0] && !cut_[1] && !cut_[2] &&
             ((!bentPlaced_ && top[2] < kSinkingShare * model_.dims.height && inlierShare_ < kSinkingInlierShare) ||
              (falling && top[2] < kUprightShare * model_.dims.height && backLeanDeg() > kSinkingBackLeanDeg));
  if (sinking_) return false;
  return top[2] - modelTop < kTopUnexplainedMm && !legFoldedAway(found) && !leanedBack_;
}

void SkeletonFitter::uncrossLegs(const Observation& obs, int iterations) {
  Vec3 x = normalized(cross(ground_.up, posed_.world[kPelvis].col(2)));
  if (dot(x, x) == 0) return;
  x = x * model_.leftSign;  // towards the left leg, as init placed it
  const Vec3 footL = endPoint(eFootL, posed_, model_), footR = endPoint(eFootR, posed_, model_);
  const Vec3 kneeL = posed_.joints[jKneeL], kneeR = posed_.joints[jKneeR];
  const float crossedMm = kCrossedLegsShinWidths * 2 * model_.dims.shinRadius;
  const bool ankles = dot(posed_.joints[jAnkleR] - posed_.joints[jAnkleL], x) > crossedMm;
  const bool knees = dot(kneeR - kneeL, x) > kCrossedKneesShinWidths * 2 * model_.dims.shinRadius;
  if (!ankles && !knees) return;
  // Each leg to the foot and knee on its own side; kept only if it explains
  // the person better (someone may stand cross-legged).
  SkeletonFitter trial = *this;
  trial.placeLimb(eFootL, ankles ? footR : footL, knees ? kneeR : kneeL);
  trial.model_.pose(trial.pose_, &trial.posed_);
  trial.placeLimb(eFootR, ankles ? footL : footR, knees ? kneeL : kneeR);
  for (int it = 0; it < iterations; ++it) trial.step(obs, it == iterations - 1);
  trial.model_.pose(trial.pose_, &trial.posed_);
  if (trial.fitEnergy(obs) < fitEnergy(obs)) *this = trial;
}

void SkeletonFitter::straightenHead(const Observation& obs) {
  // Only on someone standing upright, the head in view and a hand raised
  // above the neck: bent or squatting the head is held anyhow, and with the
  // hands low nothing else near it draws it off its points. Only the head
  // turns in the trial: refitted, the rest also moves and wins on that alone.
  if (bentPlaced_ || cut_[2]) return;
  const float neck = ground_.height(posed_.joints[jNeck]);
  if (ground_.height(endPoint(eHandL, posed_, model_)) < neck && ground_.height(endPoint(eHandR, posed_, model_)) < neck)
    return;
  const Vec3 trunk = (pose_.local[kPelvis] * pose_.local[kSpine]) * Vec3{0, 1, 0};
  if (dot(trunk, ground_.up) <= kHeadLimitLeanCos) return;
  const Vec3 d = pose_.local[kHead] * Vec3{0, 1, 0};
  if (std::atan2(std::sqrt(d.x * d.x + d.z * d.z), d.y) * kRadToDeg <= kHeadTrialDeg) return;
  SkeletonFitter trial = *this;
  trial.pose_.local[kHead] = orthonormalize(rotationBetween(d, {0, 1, 0}) * pose_.local[kHead]);
  trial.model_.pose(trial.pose_, &trial.posed_);
  if (trial.fitEnergy(obs) < fitEnergy(obs)) *this = trial;
}

float SkeletonFitter::trunkLeanDeg() const {
  const Vec3 spine = posed_.joints[jNeck] - posed_.joints[jWaist];
  return std::atan2(norm(spine - ground_.up * dot(spine, ground_.up)), dot(spine, ground_.up)) * kRadToDeg;
}

Vec3 SkeletonFitter::pelvisBack(const Ground& ground) const {
  const Vec3 back = posed_.world[kPelvis].col(2);
  return normalized(back - ground.up * dot(back, ground.up));
}

bool SkeletonFitter::crouched() const {
  const float hips = 0.5f * (ground_.height(posed_.joints[jHipL]) + ground_.height(posed_.joints[jHipR]));
  return hips < kCrouchedHipShare * model_.dims.legLength;
}

bool SkeletonFitter::bothFeetDown() const {
  for (int j : {jAnkleL, jAnkleR})
    if (ground_.height(posed_.joints[j]) > model_.dims.ankleHeight + kFootLiftedMm) return false;
  return true;
}

bool SkeletonFitter::bentOverInCloth() const {
  if (placing_ || limbsHeld_ || upright_) return false;
  return hipClothMm() > 0 && trunkLeanDeg() > kHangingClothLeanDeg && bothFeetDown();
}

float SkeletonFitter::hipsAheadOfFeetMm() const {
  const Vec3 spine = posed_.joints[jNeck] - posed_.joints[jWaist];
  const Vec3 ahead = normalized(spine - ground_.up * dot(spine, ground_.up));
  const Vec3 hips = (posed_.joints[jHipL] + posed_.joints[jHipR]) * 0.5f;
  const Vec3 feet = (posed_.joints[jAnkleL] + posed_.joints[jAnkleR]) * 0.5f;
  return dot(hips - feet, ahead);
}

float SkeletonFitter::backLeanDeg() const {
  const Vec3 up = ground_.up;
  const Vec3 spine = posed_.joints[jNeck] - posed_.joints[jWaist];
  const Vec3 back = pelvisBack(ground_);
  if (dot(back, back) == 0) return 0;
  return std::atan2(dot(spine, back), dot(spine, up)) * kRadToDeg;
}

bool SkeletonFitter::leansFarBack() const { return backLeanDeg() > kBackLeanDeg; }

void SkeletonFitter::recover(const BodyDims& dims, const Observation& obs, const Extremities* found) {
  // Where the lost fit had the feet, dropped onto the floor: placeBent's
  // feet where too few points show them.
  const Ground& ground = obs.ground;
  Vec3 ankles[2] = {posed_.joints[jAnkleL], posed_.joints[jAnkleR]};
  for (Vec3& a : ankles) a = a - ground.up * (ground.height(a) - dims.ankleHeight);
  const bool rising = risen_, sinking = sinking_, bent = leanedBack_ || risen_ || sinking_;
  init(dims, StartPose::ArmsDown, obs, found, true);
  const UserCloud& cloud = *obs.cloud;
  // Lost for another reason the person is placed standing, as always. Half
  // a person, or one whose top is out of view, gives no head to hang a bent
  // trunk from.
  if (!bent || cloud.cutLeft || cloud.cutRight || cloud.cutTop) return;
  const SkeletonFitter standing = *this;
  // A standing placement on someone squatting in a coat slides onto the
  // cloth again; rising, the person may be up already, and standing competes.
  float best = rising && !leansFarBack() ? fitEnergy(obs) : std::numeric_limits<float>::max();
  for (float deg : kBentLeansDeg) {
    SkeletonFitter trial = standing;
    if (!trial.placeBent(obs, deg == kLeanOverFeet ? kLeanOverFeet : deg / kRadToDeg, ankles, found)) continue;
    const float e = trial.fitEnergy(obs);
    const bool hipsHung = rising && trial.bothFeetDown() && trial.hipsAheadOfFeetMm() > kPlacedHipsAheadMm;
    if (e < best && !trial.leansFarBack() && !hipsHung) {
      best = e;
      *this = trial;
      bentPlaced_ = true;
      placedSinking_ = sinking;
    }
  }
}

bool SkeletonFitter::placeBent(const Observation& obs, float lean, const Vec3 ankles[2], const Extremities* found) {
  const UserCloud& cloud = *obs.cloud;
  const Vec3 up = ground_.up;
  const BodyDims& dm = model_.dims;
  float top[3];
  highestThree(cloud, ground_, top);
  // The head: the points of its upper half, the centre behind their surface.
  Vec3 sum{0, 0, 0};
  int n = 0;
  for (const Vec3& p : cloud.points)
    if (ground_.height(p) > top[2] - dm.headRadius && ground_.height(p) <= top[0]) sum = sum + p, ++n;
  if (n == 0) return false;
  Vec3 head = sum * (1.0f / n);
  head = head + normalized(head) * (0.5f * dm.headRadius);
  head = head - up * (ground_.height(head) - (top[2] - dm.headRadius));
  // Facing as init placed the pelvis; the trunk turns forward about the hips' axis.
  Vec3 back = posed_.world[kPelvis].col(2);
  back = normalized(back - up * dot(back, up));
  if (dot(back, back) == 0) return false;
  const Vec3 fwd = back * -1.0f;
  const Vec3 x = normalized(cross(up, back));
  // The feet: the points just above the floor, split left and right of
  // their middle (the lost fit's ankles where none show).
  Vec3 feet[2] = {ankles[0], ankles[1]};
  bool feetSeen = false;
  {
    Vec3 mid{0, 0, 0};
    int m = 0;
    for (const Vec3& p : cloud.points)
      if (ground_.height(p) < kFeetBandMm) mid = mid + p, ++m;
    if (m >= kFeetMinPoints) {
      feetSeen = true;
      mid = mid * (1.0f / m);
      Vec3 sideSum[2] = {{0, 0, 0}, {0, 0, 0}};
      int sideN[2] = {0, 0};
      // The left leg lies on the pelvis's x axis at leftSign (the rest pose's X).
      const float L = model_.leftSign;
      for (const Vec3& p : cloud.points) {
        if (ground_.height(p) >= kFeetBandMm) continue;
        const int side = dot(p - mid, x) * L >= 0 ? 0 : 1;
        sideSum[side] = sideSum[side] + p;
        ++sideN[side];
      }
      for (int side = 0; side < 2; ++side) {
        const float sx = side == 0 ? L : -L;
        Vec3 f = sideN[side] >= kFeetMinPoints / 2 ? sideSum[side] * (1.0f / sideN[side]) : mid + x * (sx * dm.hipHalfWidth);
        f = f + normalized(f) * dm.shinRadius;  // behind the surface seen
        feet[side] = f - up * (ground_.height(f) - dm.ankleHeight);
      }
    }
  }
  if (lean == kLeanOverFeet) {
    // Straight legs from the feet seen: the hips where a leg's length above
    // them meets the trunk's length below the head, in the plane the body
    // faces; the lean is the hips-to-head line's.
    if (!feetSeen) return false;
    for (int s = kPelvis; s < kSegmentCount; ++s) pose_.local[s] = Mat3{};
    model_.pose(pose_, &posed_);
    const Vec3 restHips = (posed_.joints[jHipL] + posed_.joints[jHipR]) * 0.5f;
    const float trunk = norm(posed_.joints[jHead] - restHips);
    const float leg = norm(restHips - posed_.joints[jAnkleL]);
    const Vec3 f = (feet[0] + feet[1]) * 0.5f;
    const float hx = dot(head - f, fwd), hy = ground_.height(head) - ground_.height(f);
    const float d2 = hx * hx + hy * hy, d = std::sqrt(d2);
    if (d >= leg + trunk || d <= std::fabs(leg - trunk)) return false;
    // Circles about the feet (leg) and the head (trunk): the crossing behind the feet-to-head line.
    const float a = (leg * leg - trunk * trunk + d2) / (2 * d), h = std::sqrt(std::max(leg * leg - a * a, 0.0f));
    const float ux = hx / d, uy = hy / d;
    const float px = a * ux - h * uy, py = a * uy + h * ux;
    lean = std::atan2(hx - px, hy - py);
    if (lean <= 0) return false;
  }
  const Vec3 y = up * std::cos(lean) + fwd * std::sin(lean);
  for (int s = kPelvis; s <= kHead; ++s) pose_.local[s] = Mat3{};
  for (int s = kThighL; s < kSegmentCount; ++s) pose_.local[s] = Mat3{};
  pose_.local[kPelvis] = columns(x, y, cross(x, y));
  pose_.root = {0, 0, 0};
  model_.pose(pose_, &posed_);
  pose_.root = head - (posed_.joints[jHead] - posed_.joints[jWaist]);
  model_.pose(pose_, &posed_);
  if (found) reseatLimbs(*found, true);
  // The knees bend forward, the feet stay on the floor.
  for (int side = 0; side < 2; ++side) {
    const int e = side == 0 ? eFootL : eFootR;
    Vec3 target = feet[side] - up * (0.5f * dm.ankleHeight);
    const Vec3 hip = posed_.origin[side == 0 ? kThighL : kThighR];
    placeLimb(e, target, hip + fwd * (dm.thigh + dm.shin));
    model_.pose(pose_, &posed_);
  }
  placing_ = true;
  fit(obs, kRecoverIterations, found);
  placing_ = false;
  return true;
}

float SkeletonFitter::fitEnergy(const Observation& obs) const {
  // The robust point term of step() (a point farther than kOutlierMm costs
  // as much as one at it: the model leaves it unexplained) plus the free-space
  // samples of freeSpace(), at their weight.
  auto rho = [](float a) {
    a = std::min(std::fabs(a), kOutlierMm);
    return a < kHuberMm ? 0.5f * a * a : kHuberMm * (a - 0.5f * kHuberMm);
  };
  float e = 0;
  for (const Vec3& p : obs.cloud->points) {
    float best = 1e9f;
    for (int c = 0; c < kCapsuleCount; ++c) {
      const Vec3 q = closestOnSegment(p, posed_.capA[c], posed_.capB[c]);
      const Vec3 pq = p - q;
      const float len = norm(pq), pad = padAt(c, q);
      float d = len - model_.capsules[c].radius;
      if (pad > 0 && len > 0) d -= pad * std::max(0.0f, -dot(pq, q) / (len * norm(q)));
      best = std::min(best, std::fabs(d));
    }
    e += inFrontOfModel(p, posed_, model_) ? kInFrontShare * rho(best) : rho(best);
  }
  if (!obs.frame || !obs.labels || !obs.silhouette || obs.silhouette->nearest.empty()) return e;
  const Camera& cam = obs.frame->camera;
  const Silhouette& sil = *obs.silhouette;
  for (int c = 0; c < kCapsuleCount; ++c) {
    const Vec3 a = posed_.capA[c], b = posed_.capB[c];
    const int samples = dot(b - a, b - a) < 1 ? 1 : kFreeSpaceSamples;
    for (int i = 0; i < samples; ++i) {
      const float t = samples == 1 ? 0 : float(i) / (samples - 1);
      const Vec3 axis = a + (b - a) * t;
      const Vec3 m = axis - normalized(axis) * (model_.capsules[c].radius + padAt(c, axis));
      if (m.z <= 0) continue;
      float px, py;
      cam.toImage(m, &px, &py);
      const int x = int(px), y = int(py);
      if (x < 0 || y < 0 || x >= cam.width || y >= cam.height) continue;
      const size_t pix = size_t(y) * cam.width + x;
      const float z = obs.frame->depth[pix];
      if (z == 0) continue;
      if (obs.labels[pix] == obs.user) {
        if (m.z < z - kFreeSpaceMarginMm) e += kFreeSpaceWeight * rho(z - kFreeSpaceMarginMm - m.z);
        continue;
      }
      if (z < m.z + kFreeSpaceMarginMm) continue;
      const int cx = std::min(x / kSilhouetteStep, sil.cols - 1), cy = std::min(y / kSilhouetteStep, sil.rows - 1);
      const int nn = sil.nearest[size_t(cy) * sil.cols + cx];
      if (nn < 0) continue;
      const float tx = float((nn % sil.cols) * kSilhouetteStep + kSilhouetteStep / 2);
      const float ty = float((nn / sil.cols) * kSilhouetteStep + kSilhouetteStep / 2);
      e += kFreeSpaceWeight * rho(norm(m - cam.toWorld(tx, ty, m.z)));
    }
  }
  return e;
}

bool SkeletonFitter::legFoldedAway(const Extremities* found) const {
  if (!found) return false;
  int low = 0;
  for (int k = 0; k < found->count; ++k)
    low += ground_.height(found->found[k].tip) < kFootHeightShare * model_.dims.legLength;
  if (low < 2) return false;
  static const int kLeg[2][4] = {{jHipL, jKneeL, jAnkleL, eFootL}, {jHipR, jKneeR, jAnkleR, eFootR}};
  for (const auto& leg : kLeg) {
    const Vec3 hip = posed_.joints[leg[0]], knee = posed_.joints[leg[1]], ankle = posed_.joints[leg[2]];
    const float fold = std::acos(std::clamp(dot(normalized(knee - hip), normalized(ankle - knee)), -1.0f, 1.0f));
    if (fold * kRadToDeg < kFoldedKneeDeg || ground_.height(ankle) < kFoldedAnkleShare * model_.dims.legLength)
      continue;
    // A hand hanging beside the hip is no sign of the foot folded up there.
    const Vec3 foot = endPoint(leg[3], posed_, model_);
    const Vec3 handL = endPoint(eHandL, posed_, model_), handR = endPoint(eHandR, posed_, model_);
    bool seen = false;
    for (int k = 0; k < found->count; ++k) {
      const Vec3 tip = found->found[k].tip;
      const float d = norm(tip - foot);
      seen = seen || (d < kLostMm && d < norm(tip - handL) && d < norm(tip - handR));
    }
    if (!seen) return true;
  }
  return false;
}

void SkeletonFitter::step(const Observation& obs, bool countSupport) {
  const UserCloud& cloud = *obs.cloud;
  model_.pose(pose_, &posed_);
  float A[kParams * kParams];
  float g[kParams];
  std::memset(A, 0, sizeof A);
  std::memset(g, 0, sizeof g);
  if (countSupport) std::memset(support_, 0, sizeof support_);
  int inliers = 0;

  const auto& chain = kChains.chain;
  const auto& chainLen = kChains.length;

  int idx[3 + 3 * kSegmentCount];
  float J[3 + 3 * kSegmentCount];
  // Settling the trunk before clothing is measured: only the points above the
  // torso joint count, since the clothes below it would pull the hips forward
  // and hide the very offset being measured; upright, only the head and
  // shoulders (kClothSettleSteps).
  const float shoulders =
      std::min(obs.ground.height(posed_.joints[jShoulderL]), obs.ground.height(posed_.joints[jShoulderR]));
  const float settleFloor = !limbsHeld_     ? -1e9f
                            : trunkUpright_ ? shoulders - model_.dims.armRadius
                                            : obs.ground.height(posed_.joints[jTorso]);
  const HangingCloth cloth = hangingCloth(obs.ground);
  const float footTop = footDiscounted_ ? kFootTopAnkleHeights * model_.dims.ankleHeight : -1e9f;
  for (const Vec3& p : cloud.points) {
    const float height = obs.ground.height(p);
    if (height < settleFloor) continue;
    float best = 1e9f;
    int bestC = -1;
    Vec3 bestQ;
    for (int c = 0; c < kCapsuleCount; ++c) {
      const Vec3 q = closestOnSegment(p, posed_.capA[c], posed_.capB[c]);
      const Vec3 pq = p - q;
      const float r = model_.capsules[c].radius;
      const float padMax = std::max(frontPad_[c], sideCutClothMm_[c]) + (c == bellyCapsule_ ? bellyPad_ : 0);
      const float d2 = dot(pq, pq), lim = best + r + padMax;
      if (lim > 0 && d2 >= lim * lim) continue;  // cannot beat the best without the square root
      const float len = std::sqrt(d2), pad = padAt(c, q);
      float d = len - r;
      // The padding, full on the camera-facing side, fading to none at the
      // silhouette's edge (measured as the clothing was, kLevelSensorCos).
      if (pad > 0 && len > 0) {
        const Vec3 toCam = clothAcross_ ? acrossAxis(q, posed_.capA[c], posed_.capB[c]) : q;
        const float tn = norm(toCam);
        if (tn > 0) d -= pad * std::max(0.0f, -dot(pq, toCam) / (len * tn));
      }
      if (d < best) {
        best = d;
        bestC = c;
        bestQ = q;
      }
    }
    const float ad = std::fabs(best);
    if (ad > kOutlierMm) continue;
    if (ad < kInlierMm) {
      ++inliers;
      if (countSupport) ++support_[model_.capsules[bestC].segment];
    }
    if (beyond_[model_.capsules[bestC].segment]) continue;  // claimed, but unobserved (kBorderHoldMm)
    if (trunkUpright_ && model_.capsules[bestC].segment >= kUpperArmL) continue;
    float w = ad < kHuberMm ? 1.0f : kHuberMm / ad;
    if (bentPlaced_ && inFrontOfModel(p, posed_, model_))
      w *= looksDown(obs.ground.up) ? kInFrontLookingDownShare : kInFrontShare;
    if (best > 0 && cloth.explainsBetter(p, best)) w *= kHangingClothShare;
    if (height < footTop) w *= kFootPointShare;
    const Vec3 n = normalized(p - bestQ);
    if (dot(n, n) == 0) continue;
    const Vec3 m = p - n * best;  // the model's surface point (front padding included)
    const int seg = model_.capsules[bestC].segment;
    int k = 0;
    idx[k] = 0; J[k++] = -n.x;
    idx[k] = 1; J[k++] = -n.y;
    idx[k] = 2; J[k++] = -n.z;
    for (int i = 0; i < chainLen[seg]; ++i) {
      const int a = chain[seg][i];
      const Vec3 r = cross(m - posed_.origin[a], n) * -1.0f;
      idx[k] = 3 + 3 * a; J[k++] = r.x;
      idx[k] = 4 + 3 * a; J[k++] = r.y;
      idx[k] = 5 + 3 * a; J[k++] = r.z;
    }
    for (int i = 0; i < k; ++i) {
      const float wi = w * J[i];
      g[idx[i]] += wi * best;
      for (int j = 0; j <= i; ++j) A[idx[i] * kParams + idx[j]] += wi * J[j];
    }
  }
  inlierShare_ = cloud.points.empty() ? 0 : float(inliers) / cloud.points.size();
  freeSpace(obs, A, g);
  floorContact(obs.ground, A, g);
  unseenLegs(obs, A, g);
  straightenHiddenKnees(A, g);
  hipsOverFeet(obs.ground, A, g);
  shinsOverFeet(obs.ground, A, g);
  squatUpright(obs.ground, A, g);

  // Only the lower triangle was accumulated (indices grow along a chain).
  for (int i = 0; i < kParams; ++i)
    for (int j = i + 1; j < kParams; ++j) A[i * kParams + j] = A[j * kParams + i];
  for (int i = 0; i < kParams; ++i) {
    A[i * kParams + i] *= 1 + kRelativeDamping;
    A[i * kParams + i] += i < 3 ? kAbsoluteDampingTrans : kAbsoluteDampingRot;
    if (limbsHeld_ && i >= 3 + 3 * kUpperArmL) A[i * kParams + i] += kHeldDamping;  // arms and legs
    if (i >= 3 && beyond_[(i - 3) / 3]) A[i * kParams + i] += kHeldDamping;
    g[i] = -g[i];
  }
  if (trunkUpright_) {
    const float u[3] = {obs.ground.up.x, obs.ground.up.y, obs.ground.up.z};
    for (int seg : {int(kPelvis), int(kSpine)}) {
      const int b = 3 + 3 * seg;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) A[(b + r) * kParams + b + c] += kHeldDamping * ((r == c) - u[r] * u[c]);
    }
  }
  if (cloud.cutLeft != cloud.cutRight) {
    const float u[3] = {obs.ground.up.x, obs.ground.up.y, obs.ground.up.z};
    for (int seg : {int(kPelvis), int(kSpine)}) {
      const int b = 3 + 3 * seg;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) A[(b + r) * kParams + b + c] += kSideCutTurnDamping * u[r] * u[c];
    }
  }
  if (!choleskySolve(A, g, kParams)) return;

  // Apply: translation, then each segment's world-axis rotation top-down
  // (R_s' = W_parent'^T exp(d_s) W_parent' R_s, i.e. the increment is about
  // world axes at the segment's origin, as linearised above).
  pose_.root = pose_.root + Vec3{g[0], g[1], g[2]};
  Mat3 newWorld[kSegmentCount];
  for (int s = 0; s < kSegmentCount; ++s) {
    const Vec3 w{g[3 + 3 * s], g[4 + 3 * s], g[5 + 3 * s]};
    // No step turns a segment by more than about 30 degrees (a bad solve cannot fling a limb).
    const float th = norm(w);
    const Mat3 inc = rotationFromVector(th > 0.5f ? w * (0.5f / th) : w);
    const int parent = kSegmentParent[s];
    if (parent < 0) {
      // Rotate about the root itself: the root position stays.
      pose_.local[s] = orthonormalize(inc * pose_.local[s]);
      newWorld[s] = pose_.local[s];
    } else {
      const Mat3& Wp = newWorld[parent];
      pose_.local[s] = orthonormalize(transpose(Wp) * inc * Wp * pose_.local[s]);
      newWorld[s] = Wp * pose_.local[s];
    }
  }
  applyLimits();
}

bool SkeletonFitter::HangingCloth::explainsBetter(Vec3 p, float bodyMm) const {
  if (!hangs) return false;
  const Vec3 ab = bottom - top;
  const float l2 = dot(ab, ab);
  const float u = l2 > 1 ? std::min(1.0f, std::max(0.0f, dot(p - top, ab) / l2)) : 0;
  const float d = std::fabs(norm(p - (top + ab * u)) - (topRadius + (bottomRadius - topRadius) * u));
  return d < kInlierMm && d < bodyMm;
}

float SkeletonFitter::hipClothMm() const {
  float pad = 0;
  for (int c = 0; c < kCapsuleCount; ++c) {
    const int seg = model_.capsules[c].segment;
    if (seg == kPelvis || seg == kThighL || seg == kThighR) pad = std::max(pad, frontPad_[c]);
  }
  return pad;
}

SkeletonFitter::HangingCloth SkeletonFitter::hangingCloth(const Ground& ground) const {
  HangingCloth h;
  if (limbsHeld_) return h;  // clothing is being measured
  const float legPad = hipClothMm();
  if (legPad <= 0) return h;
  const Vec3 up = ground.up;
  const Vec3 spine = posed_.joints[jNeck] - posed_.joints[jWaist];
  const Vec3 back = pelvisBack(ground);
  if (dot(back, back) == 0 || std::atan2(-dot(spine, back), dot(spine, up)) * kRadToDeg <= kHangingClothLeanDeg)
    return h;
  // A coat (cloth over the belly) hangs from the chest, a skirt from the waist.
  h.hangs = true;
  h.top = bellyPad_ > 0 ? posed_.joints[jTorso] : posed_.joints[jWaist];
  h.bottom = (posed_.joints[jKneeL] + posed_.joints[jKneeR]) * 0.5f;
  h.topRadius = model_.dims.torsoRadius + bellyPad_;
  h.bottomRadius = 0.5f * norm(posed_.joints[jKneeL] - posed_.joints[jKneeR]) + model_.dims.thighRadius + legPad;
  return h;
}

void SkeletonFitter::freeSpace(const Observation& obs, float* A, float* g) {
  if (!obs.frame || !obs.labels || !obs.silhouette || obs.silhouette->nearest.empty()) return;
  const Camera& cam = obs.frame->camera;
  const Silhouette& sil = *obs.silhouette;
  const bool lookingDown = looksDown(obs.ground.up);  // see kHiddenLegBackMm
  for (int c = 0; c < kCapsuleCount; ++c) {
    const Vec3 a = posed_.capA[c], b = posed_.capB[c];
    const int samples = dot(b - a, b - a) < 1 ? 1 : kFreeSpaceSamples;
    for (int i = 0; i < samples; ++i) {
      const float t = samples == 1 ? 0 : float(i) / (samples - 1);
      const Vec3 axis = a + (b - a) * t;
      const Vec3 m = axis - normalized(axis) * (model_.capsules[c].radius + padAt(c, axis));  // facing the camera
      if (m.z <= 0) continue;
      float px, py;
      cam.toImage(m, &px, &py);
      const int x = int(px), y = int(py);
      if (x < 0 || y < 0 || x >= cam.width || y >= cam.height) continue;  // out of view: no evidence
      const size_t pix = size_t(y) * cam.width + x;
      const float z = obs.frame->depth[pix];
      if (z == 0) continue;  // no measurement
      if (obs.labels[pix] == obs.user) {
        // The person's surface is here: the model may not stand in front of it.
        if (m.z < z - kFreeSpaceMarginMm)
          addPointResidual(m, m * (z / m.z), model_.capsules[c].segment, kFreeSpaceWeight, posed_, A, g);
        continue;
      }
      // Only a surface clearly behind the model is evidence of free space;
      // one at the model's depth may be the person's own unlabelled pixels
      // (feet at the floor, a hand on a chair), one in front hides the part.
      if (z < m.z + kFreeSpaceMarginMm) continue;
      // Farther background shows through where the model claims body: pull
      // the part towards the nearest pixel of the person.
      const int cx = std::min(x / kSilhouetteStep, sil.cols - 1), cy = std::min(y / kSilhouetteStep, sil.rows - 1);
      const int n = sil.nearest[size_t(cy) * sil.cols + cx];
      if (n < 0) continue;
      const float tx = float((n % sil.cols) * kSilhouetteStep + kSilhouetteStep / 2);
      const float ty = float((n / sil.cols) * kSilhouetteStep + kSilhouetteStep / 2);
      const int seg = model_.capsules[c].segment;
      float tz = m.z;
      if (lookingDown && seg >= kThighL) {
        const size_t near = size_t(std::min(int(ty), cam.height - 1)) * cam.width + std::min(int(tx), cam.width - 1);
        tz = std::max(tz, float(obs.frame->depth[near]));
        const Vec3 ray = cam.toWorld(tx, ty, 1);
        const float h = obs.ground.height(m), fall = dot(obs.ground.up, ray);
        if (h < model_.dims.shin && h < obs.ground.offset && fall < 0)
          tz = std::max(tz, std::min((h - obs.ground.offset) / fall, m.z + kHiddenLegBackMm));
      }
      addPointResidual(m, cam.toWorld(tx, ty, tz), seg, kFreeSpaceWeight, posed_, A, g);
    }
  }
}

bool SkeletonFitter::nearCutBorder(Vec3 p, float marginMm, bool sidesOnly) const {
  if (p.z <= 0) return false;
  float px, py, ox, oy;
  camera_.toImage(p, &px, &py);
  camera_.toImage(p + Vec3{marginMm, 0, 0}, &ox, &oy);
  const float m = std::fabs(ox - px);
  if ((cut_[0] && px < m) || (cut_[1] && px >= camera_.width - m)) return true;
  return !sidesOnly && ((cut_[2] && py < m) || (cut_[3] && py >= camera_.height - m));
}

void SkeletonFitter::bringLimbsIntoView(const UserCloud& c) {
  // A hand or foot beyond the view, and beyond no border the person is cut
  // by, has come back into the view, where the model cannot tell: the limb starts again from
  // hanging, and the points (or a detected end) take it from there.
  bool moved = false;
  const float L = model_.leftSign;
  for (int e = eHandL; e <= eFootR; ++e) {
    const bool arm = e == eHandL || e == eHandR;
    const int upper = arm ? (e == eHandL ? kUpperArmL : kUpperArmR) : (e == eFootL ? kThighL : kThighR);
    const Vec3 p = posed_.joints[arm ? (e == eHandL ? jHandL : jHandR) : (e == eFootL ? jAnkleL : jAnkleR)];
    if (p.z <= 0) continue;
    float px, py;
    camera_.toImage(p, &px, &py);
    const bool left = px < 0, right = px >= camera_.width, above = py < 0, below = py >= camera_.height;
    const bool throughCut = (left && c.cutLeft) || (right && c.cutRight) || (above && c.cutTop) || (below && c.cutBottom);
    if (!(left || right || above || below) || throughCut) continue;
    const float sx = e == eHandL ? L : -L;
    pose_.local[upper] = arm ? rotationBetween({sx, 0, 0}, normalized(Vec3{0.15f * sx, -1, 0})) : Mat3{};
    pose_.local[upper + 1] = Mat3{};
    moved = true;
  }
  if (moved) model_.pose(pose_, &posed_);
}

void SkeletonFitter::markBeyondBorder(const Observation& obs) {
  std::fill(std::begin(beyond_), std::end(beyond_), false);
  hipBeyond_[0] = hipBeyond_[1] = false;
  shoulderBeyond_[0] = shoulderBeyond_[1] = false;
  const UserCloud& c = *obs.cloud;
  cut_[0] = c.cutLeft, cut_[1] = c.cutRight, cut_[2] = c.cutTop, cut_[3] = c.cutBottom;
  // Which way the trunk went over the last fit, in image columns (mm along x at its depth).
  const float stepX = torsoSeen_ ? posed_.joints[jTorso].x - lastTorso_.x : 0;
  lastTorso_ = posed_.joints[jTorso];
  torsoSeen_ = !placing_;
  leaving_ = (c.cutRight && stepX > kLeavingStepMm) || (c.cutLeft && stepX < -kLeavingStepMm);
  if (placing_ || (!c.cutLeft && !c.cutRight)) return;
  static const int kLimbEnd[][2] = {{kUpperArmL, jElbowL}, {kForearmL, jHandL}, {kUpperArmR, jElbowR},
                                    {kForearmR, jHandR},   {kThighL, jKneeL},   {kShinL, jAnkleL},
                                    {kThighR, jKneeR},     {kShinR, jAnkleR}};
  for (const auto& le : kLimbEnd) {
    if (nearCutBorder(posed_.joints[le[1]], kBorderHoldMm, true)) beyond_[le[0]] = true;
  }
  // A hip beyond the border takes its leg with it, wherever the last fit
  // left the knee (pulled onto the coat or the other leg in view).
  hipBeyond_[0] = nearCutBorder(posed_.joints[jHipL], kBorderHoldMm, true);
  hipBeyond_[1] = nearCutBorder(posed_.joints[jHipR], kBorderHoldMm, true);
  if (hipBeyond_[0]) beyond_[kThighL] = true;
  if (hipBeyond_[1]) beyond_[kThighR] = true;
  shoulderBeyond_[0] = nearCutBorder(posed_.joints[jShoulderL], kBorderHoldMm, true);
  shoulderBeyond_[1] = nearCutBorder(posed_.joints[jShoulderR], kBorderHoldMm, true);
  // A forearm moves with its upper arm, a shin with its thigh.
  for (int s : {kUpperArmL, kUpperArmR, kThighL, kThighR})
    if (beyond_[s]) beyond_[s + 1] = true;
  // Held only while the view does not contradict it: where a held limb's
  // capsules show in the view over something farther away, the limb has
  // moved (an arm lowered from beyond the border into the view).
  if (!obs.frame || !obs.labels) return;
  for (int cap = 0; cap < kCapsuleCount; ++cap) {
    const int seg = model_.capsules[cap].segment;
    if (!beyond_[seg]) continue;
    const Vec3 a = posed_.capA[cap], b = posed_.capB[cap];
    for (int i = 0; i < kFreeSpaceSamples; ++i) {
      const Vec3 axis = a + (b - a) * (float(i) / (kFreeSpaceSamples - 1));
      const Vec3 m = axis - normalized(axis) * model_.capsules[cap].radius;  // facing the camera
      if (m.z <= 0) continue;
      float px, py;
      camera_.toImage(m, &px, &py);
      const int x = int(px), y = int(py);
      if (x < 0 || y < 0 || x >= camera_.width || y >= camera_.height) continue;
      const size_t pix = size_t(y) * camera_.width + x;
      const float z = obs.frame->depth[pix];
      if (z == 0 || obs.labels[pix] == obs.user || z < m.z + kFreeSpaceMarginMm) continue;
      if (seg >= kUpperArmL && seg <= kForearmR && leaving_ && armHangs(seg <= kForearmL) && besideUser(obs, m, x, y))
        continue;  // see kHeldArmBesideMm
      beyond_[seg] = false;
      if (seg == kUpperArmL || seg == kUpperArmR || seg == kThighL || seg == kThighR) beyond_[seg + 1] = false;
      break;
    }
  }
}

bool SkeletonFitter::armHangs(bool left) const {
  const float shoulder = ground_.height(posed_.joints[left ? jShoulderL : jShoulderR]);
  const float elbow = ground_.height(posed_.joints[left ? jElbowL : jElbowR]);
  return elbow < shoulder && ground_.height(posed_.joints[left ? jHandL : jHandR]) < elbow;
}

bool SkeletonFitter::besideUser(const Observation& obs, Vec3 m, int x, int y) const {
  float ex, ey;
  camera_.toImage(m + Vec3{kHeldArmBesideMm, 0, 0}, &ex, &ey);
  const int r = int(std::fabs(ex - float(x)) + 0.5f);
  const uint16_t* row = obs.labels + size_t(y) * camera_.width;
  for (int xx = std::max(x - r, 0); xx <= std::min(x + r, camera_.width - 1); ++xx)
    if (row[xx] == obs.user) return true;
  return false;
}

void SkeletonFitter::holdArmsInPose() {
  // As init's pose: the upper arm straight out sideways, the forearm up.
  const float L = model_.leftSign;
  bool moved = false;
  for (int side = 0; side < 2; ++side) {
    if (!armInPose_[side]) continue;
    armInPose_[side] = false;
    const int upper = side == 0 ? kUpperArmL : kUpperArmR;
    pose_.local[upper] = Mat3{};
    pose_.local[upper + 1] = rotationBetween({side == 0 ? L : -L, 0, 0}, {0, 1, 0});
    beyond_[upper] = beyond_[upper + 1] = true;  // unobserved: kept as placed
    moved = true;
  }
  if (moved) model_.pose(pose_, &posed_);
}

void SkeletonFitter::hangHeldLimbs() {
  // Leg directions in the pelvis's frame, as bringLimbsIntoView's hanging leg.
  bool moved = false;
  const Vec3 down{0, -1, 0};
  for (int side = 0; side < 2; ++side) {
    const int thigh = side == 0 ? kThighL : kThighR;
    if (!hipBeyond_[side] || !beyond_[thigh] || !beyond_[thigh + 1]) continue;
    const Vec3 u = pose_.local[thigh] * down, f = pose_.local[thigh + 1] * down;
    const Vec3 du = normalized(u + (down - u) * kHeldLegEaseShare);
    const Vec3 df = normalized(f + (down - f) * kHeldLegEaseShare);
    if (dot(du, du) == 0 || dot(df, df) == 0) continue;
    pose_.local[thigh] = rotationBetween(down, du);
    pose_.local[thigh + 1] = rotationBetween(down, df);
    moved = true;
  }
  // An arm whose shoulder is beyond the border: nothing of it shows, and
  // left where the last seen frame had it (or where the trunk's edge pulled
  // it as it left the view) it stays wrong for as long as the person stands
  // there. People mostly stand with the arms down: it eases to hanging at
  // the side.
  const float L = model_.leftSign;
  const Vec3 spineDown = transpose(posed_.world[kSpine]) * (ground_.up * -1.0f);
  for (int side = 0; side < 2; ++side) {
    const int upper = side == 0 ? kUpperArmL : kUpperArmR;
    if (!shoulderBeyond_[side] || !beyond_[upper] || !beyond_[upper + 1]) continue;
    const float sx = side == 0 ? L : -L;
    const Vec3 along{sx, 0, 0};
    const Vec3 hang = normalized(spineDown + Vec3{kHangingArmOut * sx, 0, 0});
    const Vec3 u = pose_.local[upper] * along, f = pose_.local[upper + 1] * along;
    const Vec3 bent = normalized(Vec3{sx, kHangingArmOut, 0});  // the elbow bends in the arm's raising plane
    const Vec3 du = normalized(u + (hang - u) * kHeldUpperArmEaseShare);
    const Vec3 df = normalized(f + (bent - f) * kHeldLegEaseShare);
    if (dot(du, du) == 0 || dot(df, df) == 0) continue;
    pose_.local[upper] = rotationBetween(along, du);
    pose_.local[upper + 1] = rotationBetween(along, df);
    moved = true;
  }
  if (moved) model_.pose(pose_, &posed_);
}

void SkeletonFitter::unseenLegs(const Observation& obs, float* A, float* g) {
  // A knee or ankle below the bottom of the view has nothing to fit: left to
  // the points above it (a skirt's or coat's hem) the leg folds forward onto
  // them. Someone close enough to be cut at the knees is standing or walking,
  // so such a joint is drawn gently towards a leg hanging under its hip.
  if (!obs.frame || !obs.cloud || !obs.cloud->cutBottom) return;
  const Camera& cam = obs.frame->camera;
  const bool crouched = this->crouched();
  const Vec3 down = obs.ground.up * -1.0f;
  const float lengths[2] = {model_.dims.thigh, model_.dims.thigh + model_.dims.shin};
  static const int kLegJoints[2][3] = {{jHipL, jKneeL, jAnkleL}, {jHipR, jKneeR, jAnkleR}};
  if (!crouched && hipsStep_ < kWalkingStepMm) {
    // Legs left to the points through a stride roll the pelvis sideways, and
    // a skirt's symmetric hem never rolls it back once the person stops:
    // standing, the hips are drawn level, the legs hanging from them with it.
    const Vec3 l = posed_.joints[jHipL], r = posed_.joints[jHipR];
    const Vec3 mid = (l + r) * 0.5f, across = l - r;
    const Vec3 level = normalized(across - obs.ground.up * dot(across, obs.ground.up)) * (norm(across) * 0.5f);
    addPointResidual(l, mid + level, kJointSegment[jHipL], kUnseenLegWeight, posed_, A, g);
    addPointResidual(r, mid - level, kJointSegment[jHipR], kUnseenLegWeight, posed_, A, g);
  }
  for (const auto& leg : kLegJoints) {
    const Vec3 hip = posed_.joints[leg[0]];
    const int thigh = leg[0] == jHipL ? kThighL : kThighR;
    bool clothed = false;
    for (int c = 0; c < kCapsuleCount; ++c) {
      const int seg = model_.capsules[c].segment;
      clothed = clothed || ((seg == thigh || seg == thigh + 1) && frontPad_[c] > 0);
    }
    const bool kneeMargin = clothed && !crouched;
    for (int k = 0; k < 2; ++k) {
      const Vec3 m = posed_.joints[leg[1 + k]];
      if (m.z <= 0) continue;
      float px, py;
      cam.toImage(m, &px, &py);
      const float margin = k == 0 && kneeMargin ? kUnseenLegMarginShare * cam.height : 0;
      if (py < cam.height - margin) continue;
      // Walking, an ankle whose shin the points hold is in the view's bottom
      // rows (a stride reaching back or ahead of the hips): the points take it.
      const bool walking = hipsStep_ >= kWalkingStepMm;
      if (k == 1 && support_[thigh + 1] >= kMinSupport && walking) continue;
      if (walking && !crouched && support_[thigh] >= kMinSupport) {
        // The thigh in view shows the stride: the knee stays where it puts
        // it, the shin hangs from there.
        if (k == 0) continue;
        addPointResidual(m, posed_.joints[leg[1]] + down * model_.dims.shin, kJointSegment[leg[2]], kUnseenLegWeight,
                         posed_, A, g);
        continue;
      }
      addPointResidual(m, hip + down * lengths[k], kJointSegment[leg[1 + k]], kUnseenLegWeight, posed_, A, g);
    }
  }
}

void SkeletonFitter::straightenHiddenKnees(float* A, float* g) {
  const bool bentOver = bentOverStraightLegs();
  if (!footDiscounted_ && !bentOver) return;
  const float t = model_.dims.thigh / (model_.dims.thigh + model_.dims.shin);
  const float straightCos = std::cos(kBentOverKneeDeg / kRadToDeg);
  for (const int* leg : {kLegJointsL, kLegJointsR}) {
    const int shin = leg[0] == jHipL ? kShinL : kShinR;
    const Vec3 hip = posed_.joints[leg[0]], knee = posed_.joints[leg[1]], ankle = posed_.joints[leg[2]];
    if (bentOver) {
      // Bent over, the cloth hides the knee whatever the shin shows: only a
      // knee really bent is left to the points.
      if (dot(normalized(knee - hip), normalized(ankle - knee)) < straightCos) continue;
    } else if (support_[shin] >= kStraightLegSupport) {
      continue;
    }
    addPointResidual(knee, hip + (ankle - hip) * t, shin - 1, kStraightLegWeight, posed_, A, g);
  }
}

bool SkeletonFitter::bentOverStraightLegs() const {
  // A squat's knees are rightly forward.
  return !footDiscounted_ && looksDown(ground_.up) && bentOverInCloth() && !crouched();
}

void SkeletonFitter::hipsOverFeet(const Ground& ground, float* A, float* g) {
  // Cut by a side border, a leg beyond it is held, not seen: its ankle does
  // not tell where the feet are (a kick there bent the trunk and left the
  // held leg out of place). A person whose top still reaches kUprightShare
  // of their height is not bent over: a kick under a skirt leaned the
  // fitted trunk forward 40 degrees, and drawn back over the feet it fared
  // worse.
  // Both feet down: a foot lifted (a kick, a step) carries no weight.
  if (cut_[0] || cut_[1] || !bentOverInCloth()) return;
  const Vec3 spine = posed_.joints[jNeck] - posed_.joints[jWaist];
  const Vec3 ahead = normalized(spine - ground.up * dot(spine, ground.up));
  const float over = hipsAheadOfFeetMm() - kHipsAheadMm;
  if (over <= 0) return;
  for (int j : {jHipL, jHipR}) {
    const Vec3 hip = posed_.joints[j];
    addPointResidual(hip, hip - ahead * over, kJointSegment[j], kHipsOverFeetWeight, posed_, A, g);
  }
}

void SkeletonFitter::shinsOverFeet(const Ground& ground, float* A, float* g) {
  if (placing_ || limbsHeld_ || !crouched()) return;
  const Vec3 fwd = pelvisBack(ground) * -1.0f;
  if (dot(fwd, fwd) == 0) return;
  const float limit = kShinMaxLeanDeg / kRadToDeg;
  const float rest = model_.dims.ankleHeight;
  for (const int* leg : {kLegJointsL, kLegJointsR}) {
    const int thigh = leg[0] == jHipL ? kThighL : kThighR;
    if (beyond_[thigh] || beyond_[thigh + 1]) continue;  // held, not seen
    const Vec3 knee = posed_.joints[leg[1]], ankle = posed_.joints[leg[2]];
    if (ground.height(ankle) > rest + kFootLiftedMm) continue;  // a lifted foot is not flat
    Vec3 target;
    if (!leanedPastLimit(ankle, knee, ground.up, fwd, limit, &target)) continue;
    addPointResidual(knee, target, thigh, kShinLeanWeight, posed_, A, g);
  }
}

void SkeletonFitter::squatUpright(const Ground& ground, float* A, float* g) {
  // Half a person gives no trunk lean to trust (see hipsOverFeet).
  if (placing_ || limbsHeld_ || cut_[0] || cut_[1] || !crouched() || !bothFeetDown()) return;
  const Vec3 fwd = pelvisBack(ground) * -1.0f;
  if (dot(fwd, fwd) == 0) return;
  Vec3 target;
  if (!leanedPastLimit(posed_.joints[jWaist], posed_.joints[jNeck], ground.up, fwd, kSquatLeanDeg / kRadToDeg, &target))
    return;
  addPointResidual(posed_.joints[jNeck], target, kJointSegment[jNeck], kShinLeanWeight, posed_, A, g);
}

void SkeletonFitter::floorContact(const Ground& ground, float* A, float* g) {
  // Feet never sink into the floor (a model left standing while the person
  // crouches would); a lifted foot is only gently drawn back (kicks, steps).
  constexpr float kBelowWeight = 20, kAboveWeight = 1;
  constexpr float kSlackMm = 40;  // ankle height varies with shoes and the floor estimate
  const float rest = model_.dims.ankleHeight;
  for (int j : {jAnkleL, jAnkleR}) {
    const Vec3 m = posed_.joints[j];
    const float h = ground.height(m);
    const int seg = kJointSegment[j];
    if (h < rest - kSlackMm)
      addPointResidual(m, m + ground.up * (rest - kSlackMm - h), seg, kBelowWeight, posed_, A, g);
    else if (h > rest + kSlackMm)
      addPointResidual(m, m - ground.up * (h - rest - kSlackMm), seg, kAboveWeight, posed_, A, g);
  }
}

void SkeletonFitter::reseatLimbs(const Extremities& found, bool all) {
  const BodyDims& dm = model_.dims;
  bool claimed[kMaxExtremities] = {};
  // The head's detection is never a limb's.
  const Vec3 head = endPoint(eHead, posed_, model_);
  for (int k = 0; k < found.count; ++k)
    if (norm(found.found[k].tip - head) < kHeadMatchMm) claimed[k] = true;
  for (int e = eHandL; e <= eFootR; ++e) {
    const bool arm = e == eHandL || e == eHandR;
    const int root = arm ? (e == eHandL ? kUpperArmL : kUpperArmR) : (e == eFootL ? kThighL : kThighR);
    const bool held = beyond_[root] || beyond_[root + 1];
    const int otherRoot = arm ? (e == eHandL ? kUpperArmR : kUpperArmL) : (e == eFootL ? kThighR : kThighL);
    const Vec3 S = posed_.origin[root], O = posed_.origin[otherRoot];
    const float reach = arm ? dm.upperArm + dm.forearm + dm.wristToHand + 0.5f * dm.handToTip + dm.forearmRadius
                            : dm.thigh + dm.shin + dm.ankleHeight;
    const Vec3 E = endPoint(e, posed_, model_);
    int pick = -1;
    float pickD = 1e9f;
    bool lost = true;
    for (int k = 0; k < found.count; ++k) {
      const Extremity& x = found.found[k];
      const float dE = norm(x.tip - E);
      if (dE < kLostMm) lost = false;
      if (claimed[k]) continue;
      const float dS = norm(x.tip - S);
      if (dS > reach * kReachSlack || dS > norm(x.tip - O)) continue;  // out of reach, or the other side's
      if (!arm && ground_.height(x.tip) > kFootHeightShare * dm.legLength) continue;  // a foot is low
      // A foot nearer the other foot's end (and within kLostMm of it) is that
      // one's: walking toward or away from the sensor, the rear foot hidden
      // behind the front leg went undetected, and the front foot swinging
      // ahead of the fit was taken for it. Not with a side border cutting the
      // person: the other leg beyond it is held, its end no guide.
      if (!arm && !cut_[0] && !cut_[1]) {
        const float dOther = norm(x.tip - endPoint(e == eFootL ? eFootR : eFootL, posed_, model_));
        if (dOther < dE && dOther < kLostMm) continue;
      }
      if (!all && capsuleDistance(x.tip, posed_, model_) < kUnexplainedMm) continue;
      if (held && nearCutBorder(x.tip, kBorderTipMm) &&
          !(arm && ground_.height(x.tip) - ground_.height(S) > kRaisedTipShare * dm.forearm))
        continue;  // see kBorderTipMm
      if (dE < pickD) pickD = dE, pick = k;
    }
    // A leg whose shin the points still hold is not lost: its foot may be hidden or merged with the floor.
    if (!arm && support_[root + 1] >= kHeldSupport) lost = false;
    if (pick < 0 || (!all && !lost)) continue;
    claimed[pick] = true;
    const Extremity& x = found.found[pick];
    // The elbow or knee: the point on the detection's path about a forearm or
    // shin from its tip.
    const float lower = arm ? dm.forearm + dm.wristToHand + 0.5f * dm.handToTip : dm.shin + dm.ankleHeight;
    Vec3 hint = x.tip;
    float bestOff = 1e9f;
    for (int i = 1; i < x.pathCount; ++i) {
      const float off = std::fabs(norm(x.path[i] - x.tip) - lower);
      if (off < bestOff) bestOff = off, hint = x.path[i];
    }
    placeLimb(e, x.tip, hint);
    if (!all) ++reseats_;
    model_.pose(pose_, &posed_);
  }
}

void SkeletonFitter::placeLimb(int e, Vec3 target, Vec3 bendHint) {
  const BodyDims& dm = model_.dims;
  const bool arm = e == eHandL || e == eHandR;
  const int upper = arm ? (e == eHandL ? kUpperArmL : kUpperArmR) : (e == eFootL ? kThighL : kThighR);
  const int lowerSeg = upper + 1;  // forearm after upper arm, shin after thigh
  const int parent = kSegmentParent[upper];
  const Mat3& Wp = posed_.world[parent];
  const Vec3 S = posed_.origin[upper];
  const float a = arm ? dm.upperArm : dm.thigh;
  const float b = arm ? dm.forearm + dm.wristToHand + 0.5f * dm.handToTip : dm.shin;
  // The foot's tip lies in front of and below the ankle.
  if (!arm) target = target + ground_.up * (0.5f * dm.ankleHeight);
  Vec3 dir = target - S;
  const float dist = std::clamp(norm(dir), std::fabs(a - b) + 1, a + b - 1);
  dir = normalized(dir);
  // Two-bone inverse kinematics in the plane of the hint.
  Vec3 perp = bendHint - S;
  perp = perp - dir * dot(perp, dir);
  if (dot(perp, perp) < 1) {
    // No hint: elbows hang down and back, knees point forward.
    perp = arm ? ground_.up * -1.0f : posed_.world[kPelvis].col(2) * -1.0f;
    perp = perp - dir * dot(perp, dir);
  }
  perp = normalized(perp);
  const float cosA = std::clamp((a * a + dist * dist - b * b) / (2 * a * dist), -1.0f, 1.0f);
  const Vec3 mid = S + dir * (a * cosA) + perp * (a * std::sqrt(1 - cosA * cosA));
  const Vec3 end = S + dir * dist;
  const Vec3 u = normalized(mid - S), f = normalized(end - mid);
  if (arm) {
    const Vec3 rest{e == eHandL ? model_.leftSign : -model_.leftSign, 0, 0};
    pose_.local[upper] = rotationBetween(rest, normalized(transpose(Wp) * u));
    const Mat3 Wu = Wp * pose_.local[upper];
    pose_.local[lowerSeg] = rotationBetween(rest, normalized(transpose(Wu) * f));
  } else {
    // The thigh's frame keeps the knee a hinge: the shin bends towards its +Z.
    const Vec3 y = u * -1.0f;
    Vec3 z = f - y * dot(f, y);
    if (dot(z, z) < 1e-4f) z = posed_.world[kPelvis].col(2);
    z = normalized(z - y * dot(z, y));
    const Vec3 x = cross(y, z);
    pose_.local[upper] = orthonormalize(transpose(Wp) * columns(x, y, z));
    const Mat3 Wu = Wp * pose_.local[upper];
    pose_.local[lowerSeg] = rotationBetween({0, -1, 0}, normalized(transpose(Wu) * f));
  }
  applyLimits();
}

void SkeletonFitter::applyLimits() {
  // Knees are hinges that bend backwards only: keep the shin in the thigh's
  // sagittal plane, never in front of the straight leg, and its ankle below
  // the knee.
  for (int s : {kShinL, kShinR}) {
    Vec3 d = pose_.local[s] * Vec3{0, -1, 0};
    d.x = 0;
    d.z = std::max(d.z, 0.0f);
    if (d.y > -0.05f && d.z < 0.05f) d.y = -1;  // degenerate: straighten
    d = normalized(d);
    // The shin's rise (kShinMaxRiseSin): with fold phi from the straight leg,
    // its up part is a sin(phi) - b cos(phi) = R sin(phi - beta) in the
    // thigh's axes; a fold beyond the first one reaching the limit goes back to it.
    const Mat3 thigh = pose_.local[kPelvis] * pose_.local[s - 1];
    const float a = dot(thigh.col(2), ground_.up), b = dot(thigh.col(1), ground_.up);
    const float R = std::sqrt(a * a + b * b), phi = std::atan2(d.z, -d.y);
    if (R > kShinMaxRiseSin && a * std::sin(phi) - b * std::cos(phi) > kShinMaxRiseSin) {
      const float limit = std::atan2(b, a) + std::asin(kShinMaxRiseSin / R);
      if (limit >= 0 && limit < phi) d = {0, -std::cos(limit), std::sin(limit)};
    }
    pose_.local[s] = rotationBetween({0, -1, 0}, d);
  }
  // The head's tip from the trunk axis (kHeadSideDeg and the others; the
  // segment's +Z is the body's back): turned back onto the limit, its twist
  // kept.
  {
    const Vec3 d = pose_.local[kHead] * Vec3{0, 1, 0};
    const float side = std::sqrt(d.x * d.x + d.z * d.z);
    const Mat3 trunkTurn = pose_.local[kPelvis] * pose_.local[kSpine];
    const Vec3 trunk = trunkTurn * Vec3{0, 1, 0};
    if (side > 1e-6f && dot(trunk, ground_.up) > kHeadLimitLeanCos) {
      const float backShare = std::max(d.z / side, 0.0f), frontShare = std::max(-d.z / side, 0.0f);
      const float limit =
          (kHeadSideDeg + (kHeadBackDeg - kHeadSideDeg) * backShare + (kHeadFrontDeg - kHeadSideDeg) * frontShare) /
          kRadToDeg;
      const Vec3 world = trunkTurn * d;
      if (std::atan2(side, d.y) > limit && dot(world, ground_.up) < std::cos(limit)) {
        const float k = std::sin(limit) / side;
        const Vec3 lim{d.x * k, std::cos(limit), d.z * k};
        pose_.local[kHead] = orthonormalize(rotationBetween(d, lim) * pose_.local[kHead]);
      }
    }
  }
  // The elbow folds to about 150 degrees at most.
  for (int s : {kForearmL, kForearmR}) {
    const Vec3 rest{s == kForearmL ? model_.leftSign : -model_.leftSign, 0, 0};
    const Vec3 d = pose_.local[s] * rest;
    const float c = dot(d, rest);
    constexpr float kMaxFoldCos = -0.866f;
    if (c < kMaxFoldCos) {
      const Vec3 perp = normalized(d - rest * c);
      if (dot(perp, perp) > 0) {
        const Vec3 lim = rest * kMaxFoldCos + perp * std::sqrt(1 - kMaxFoldCos * kMaxFoldCos);
        pose_.local[s] = rotationBetween(rest, lim);
      }
    }
  }
}

namespace {
// A joint counts as seen when the person's own pixels lie at its place in the
// image, at about its depth (the joint sits inside the body, behind the surface).
constexpr int kSeenWindowPx = 4;        // half-size of the window searched around the joint
constexpr float kSeenDepthMm = 250;     // body surface to joint centre, plus fitting error
// A person cut by a border squeezes the model into the visible part: joints
// within about a limb's width of that border may really be outside.
constexpr float kBorderMarginMm = 300;
// The elbow's bend (sine of the angle) from which its plane starts to give
// the arm's twist, and from which it gives it alone: a straight arm's plane is noise.
constexpr float kHingeSinFrom = 0.17f, kHingeSinFull = 0.5f;

bool seenAt(const Observation& obs, Vec3 p, float px, float py) {
  const Camera& cam = obs.frame->camera;
  const int x0 = std::max(0, int(px) - kSeenWindowPx), x1 = std::min(cam.width - 1, int(px) + kSeenWindowPx);
  const int y0 = std::max(0, int(py) - kSeenWindowPx), y1 = std::min(cam.height - 1, int(py) + kSeenWindowPx);
  for (int y = y0; y <= y1; y += 2)
    for (int x = x0; x <= x1; x += 2) {
      const size_t i = size_t(y) * cam.width + x;
      if (obs.labels[i] == obs.user && std::fabs(float(obs.frame->depth[i]) - p.z) < kSeenDepthMm) return true;
    }
  return false;
}
}  // namespace

Mat3 SkeletonFitter::armOrientation(bool left, bool forearm) const {
  const Vec3 rest{left ? model_.leftSign : -model_.leftSign, 0, 0};
  const int upperSeg = left ? kUpperArmL : kUpperArmR, foreSeg = left ? kForearmL : kForearmR;
  const Vec3 upper = posed_.world[upperSeg] * rest, fore = posed_.world[foreSeg] * rest;
  const Vec3 along = forearm ? fore : upper;
  // A capsule does not show an arm's twist about its own axis: without more,
  // report the arm swung straight from hanging at the side (relative to the
  // chest), as a shoulder without rotation moves it.
  const Mat3& chest = posed_.world[kSpine];
  const Vec3 down{0, -1, 0};
  const Mat3 twistFree = chest * rotationBetween(down, normalized(transpose(chest) * along)) *
                         rotationBetween(rest, down);
  // The elbow is a hinge fixed in the upper arm: once it bends, the plane of
  // upper arm and forearm gives both their twist (the hinge axis is the arm's
  // own z axis; the mirror setting flips the cross product's handedness).
  const Vec3 bend = cross(upper, fore) * (left ? model_.leftSign : -model_.leftSign);
  const float sinBend = norm(bend);
  // The upper arm's twist depends on the forearm's small bend more than the
  // forearm's own (whose direction the bend barely moves): it waits for a clearer bend.
  const float from = forearm ? kHingeSinFrom : 2 * kHingeSinFrom, full = forearm ? kHingeSinFull : 2 * kHingeSinFull;
  const float w = std::clamp((sinBend - from) / (full - from), 0.0f, 1.0f);
  if (w == 0) return twistFree;
  const Vec3 x = along * rest.x;  // the joint's x axis: along the arm, sign as in the T-pose
  Vec3 z = bend * (w / sinBend) + twistFree.col(2) * (1 - w);
  z = normalized(z - x * dot(z, x));
  if (dot(z, z) == 0) return twistFree;
  return columns(x, cross(z, x), z);
}

Mat3 SkeletonFitter::legOrientation(bool left, bool shin) const {
  const Vec3 down{0, -1, 0};
  const Vec3 thighDir = posed_.world[left ? kThighL : kThighR] * down;
  const Vec3 shinDir = posed_.world[left ? kShinL : kShinR] * down;
  const Vec3 along = shin ? shinDir : thighDir;
  // As for the arms: a capsule leg's spin about its axis is not seen, so
  // without more the leg swung straight from hanging below the pelvis...
  const Mat3& pelvis = posed_.world[kPelvis];
  const Mat3 twistFree = pelvis * rotationBetween(down, normalized(transpose(pelvis) * along));
  // ...and the knee, a hinge across the thigh, gives the twist once it bends
  // (thigh and shin share its axis as their x axis).
  const Vec3 hinge = cross(shinDir, thighDir);
  const float sinBend = norm(hinge);
  const float w = std::clamp((sinBend - kHingeSinFrom) / (kHingeSinFull - kHingeSinFrom), 0.0f, 1.0f);
  if (w == 0) return twistFree;
  const Vec3 y = along * -1.0f;  // the joint's y axis: up the limb
  Vec3 x = hinge * (w / sinBend) + twistFree.col(0) * (1 - w);
  x = normalized(x - y * dot(x, y));
  if (dot(x, x) == 0) return twistFree;
  return columns(x, y, cross(x, y));
}

void SkeletonFitter::estimate(const Observation& obs, SkeletonEstimate* out) const {
  for (int j = 0; j < kJointCount; ++j) {
    JointEstimate& e = (*out)[j];
    e.position = posed_.joints[j];
    Mat3 r = posed_.world[kJointSegment[j]];
    const int seg = kJointSegment[j];
    if (seg == kUpperArmL || seg == kForearmL || seg == kUpperArmR || seg == kForearmR) {
      r = armOrientation(seg == kUpperArmL || seg == kForearmL, seg == kForearmL || seg == kForearmR);
    } else if (seg == kThighL || seg == kShinL || seg == kThighR || seg == kShinR) {
      r = legOrientation(seg == kThighL || seg == kShinL, seg == kShinL || seg == kShinR);
    } else if (j == jHead || j == jNeck) {
      r = posed_.world[kSpine];  // the head and neck carry the upper body's axes
    } else if (j == jAnkleL || j == jAnkleR || j == jFootL || j == jFootR) {
      // The foot lies flat on the floor, pointing where the body heads.
      const Vec3 up = ground_.up;
      const Vec3 back = normalized(posed_.world[kPelvis].col(2) - up * dot(up, posed_.world[kPelvis].col(2)));
      if (dot(back, back) > 0) r = columns(cross(up, back), up, back);
    }
    std::memcpy(e.orientation, r.m, sizeof r.m);
    float px = -1, py = -1;
    if (e.position.z > 0) camera_.toImage(e.position, &px, &py);
    const bool inView = e.position.z > 0 && px >= 0 && py >= 0 && px < camera_.width && py < camera_.height;
    const UserCloud& c = *obs.cloud;
    float marginPx = 0;  // kBorderMarginMm at the joint's depth
    if (e.position.z > 0) {
      float ox, oy;
      camera_.toImage(e.position + Vec3{kBorderMarginMm, 0, 0}, &ox, &oy);
      marginPx = std::fabs(ox - px);
    }
    const bool nearCut = (c.cutLeft && px < marginPx) || (c.cutRight && px >= camera_.width - marginPx) ||
                         (c.cutTop && py < marginPx) || (c.cutBottom && py >= camera_.height - marginPx);
    const bool seen = inView && !nearCut && support_[kJointSegment[j]] >= kMinSupport && obs.labels &&
                      seenAt(obs, e.position, px, py);
    e.positionConfidence = !inView ? 0.0f : seen ? 1.0f : 0.5f;
    e.orientationConfidence = e.positionConfidence == 1.0f ? 1.0f : 0.0f;
  }
}

}  // namespace skeltrack

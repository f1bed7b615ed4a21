// Per-frame skeleton fitting: the capsule body model (sizes from calibration,
// leg and pelvis capsules padded on the camera-facing side by the clothing
// measured at the first init, or over the first strides of someone
// calibrated walking in: setClothing)
// is fitted to the user's points by a few damped Gauss-Newton steps of
// articulated ICP, starting from the last frame's pose (the temporal prior),
// with a free-space term (the model may not cover pixels that show something
// farther away, nor sit in front of the measured surface) and joint limits.
// A fit lost in a squat or bend (the trunk leaning far back onto a coat's
// front) is placed anew crouched or bent rather than standing (recover).
// Detected extremities (head, hands, feet) bring back what the fit lost: a
// limb whose end is far from every detection while a detection the model does
// not explain lies within its reach is re-seated onto it before fitting.
// (Springs from every detection to the ends measured worse: the detected tip's
// place on a hand or foot varies more than the fit's own error.) Then the 24
// joints with confidences are read off the model.
// body.cpp owns one fitter per tracked user. Update thread only.
#pragma once

#include "cloud.h"
#include "extremities.h"
#include "model.h"

namespace skeltrack {

enum class StartPose { Psi, ArmsDown };

class SkeletonFitter {
 public:
  // Places the model on the user from scratch (at calibration's end, or to
  // recover); with detections, the limbs start on them.
  // `recovering`: a restart while tracking, which keeps the clothing measured
  // at the first init (the person may not be standing upright now).
  // `standingStill`: the person was just measured standing still, upright and
  // facing the sensor (without the pose), so the trunk may be settled upright
  // for the clothing as in the pose.
  void init(const BodyDims& dims, StartPose start, const Observation& obs, const Extremities* found = nullptr,
            bool recovering = false, bool standingStill = false);
  // Places the model anew on a person it lost while tracking: standing with
  // the arms down (init's placement). When the lost fit leaned far back (a
  // squat or bend in a coat or skirt) or the person rises from such a
  // placement, it tries the model crouched or bent over the feet at a few
  // trunk leans, the head under the person's top, and keeps the placement
  // whose fit explains the points best (fitEnergy).
  void recover(const BodyDims& dims, const Observation& obs, const Extremities* found);
  // One frame. `found` (may be null): this frame's extremities. Returns false
  // when the model no longer explains the points, the person stands
  // clearly taller than the model reaches, a leg is folded up out of sight
  // while both feet are detected low, or the trunk leans far back (the
  // caller re-initialises).
  bool fit(const Observation& obs, int iterations, const Extremities* found = nullptr);
  // For the next fit only: that arm is held in the calibration pose (upper
  // arm sideways, forearm up), unfitted, as the person holds the pose with
  // it hidden behind something nearer.
  void holdArmInPose(bool left) { armInPose_[left ? 0 : 1] = true; }
  // The last fit straightened the legs of a model recover placed bent: the
  // person stood up, and the arms the bent fit swung about (up onto the
  // rising head, out onto the coat) are best placed anew standing (init).
  bool stoodUp() const { return stoodUp_; }
  // ...or the person rose above the head of a model placed bent, or well
  // above their lowest top since: the caller places the model again now
  // (recover).
  bool risen() const { return risen_; }
  // ...or the person's top fell well under their height while the standing
  // model explains them poorly, or falls while the fit leans back onto the
  // cloth (kSinkingBackLeanDeg): going down into a squat or deep bend, the
  // caller places the model bent now (recover) rather than after the fit
  // has slid onto the cloth in front.
  bool sinking() const { return sinking_; }
  // The model's torso joint (mm): where the next frame's detection starts.
  Vec3 torso() const { return posed_.joints[jTorso]; }
  // Limbs re-seated onto a detection since init (for tests and reports).
  int reseats() const { return reseats_; }
  // The 24 joints with confidences: 1 where the person's pixels show the
  // joint's place this frame, 0.5 where it was inferred (hidden, or at the
  // border the person is cut by), 0 outside the field of view. An orientation
  // gets confidence only with a seen position.
  void estimate(const Observation& obs, SkeletonEstimate* out) const;
  const BodyDims& dims() const { return model_.dims; }
  // The clothing measured at the first init read more over a leg or the hips
  // than any cloth stands off them (level sensor): a leg out of place, as
  // in someone still walking in, not cloth.
  bool clothingDoubtful() const { return clothDoubtful_; }
  // What the fit minimises for the current pose on these points (lower
  // explains them better).
  float energy(const Observation& obs) const { return fitEnergy(obs); }
  // The largest difference between a leg's clothing reading and the other
  // leg's where the clothing was last measured (init), mm: a stride reads one leg only.
  float clothingTwinGapMm() const { return clothTwinGapMm_; }
  // The clothing the capsules are padded by (mm in front of each, and the
  // belly's at the waist), and a reading to pad them by from now on.
  void clothing(float capsuleMm[kCapsuleCount], float* bellyMm) const;
  void setClothing(const float capsuleMm[kCapsuleCount], float bellyMm);

 private:
  bool legFoldedAway(const Extremities* found) const;  // see kFoldedKneeDeg
  // A coat or skirt hanging from the chest or waist to the knees while the
  // trunk leans forward (kHangingClothLeanDeg): a cone around that line.
  struct HangingCloth {
    bool hangs = false;
    Vec3 top, bottom;
    float topRadius = 0, bottomRadius = 0;
    bool explainsBetter(Vec3 p, float bodyMm) const;  // p lies on it, nearer than bodyMm from the body's surface
  };
  float hipClothMm() const;  // the most cloth measured in front of the hips and thighs, mm (0: none)
  HangingCloth hangingCloth(const Ground& ground) const;
  float trunkLeanDeg() const;             // the fitted trunk's lean from the floor's up, either way
  float backLeanDeg() const;  // the fitted trunk's lean backward from the floor's up (negative: forward)
  bool leansFarBack() const;                           // see kBackLeanDeg
  Vec3 pelvisBack(const Ground& ground) const;  // the pelvis's back along the floor (0 if it faces up or down)
  bool crouched() const;                        // the hips under kCrouchedHipShare of the leg's length
  bool bothFeetDown() const;                    // no ankle kFootLiftedMm above its rest height
  float hipsAheadOfFeetMm() const;              // the hips' middle ahead of the ankles' along the trunk's lean
  // Leaning forward past kHangingClothLeanDeg in a skirt or coat with both
  // feet down, while tracking (not placing or measuring, not upright).
  bool bentOverInCloth() const;
  // Legs fitted crossed at the knees or ankles: each is tried on the knee
  // and foot on its own side (kCrossedLegsShinWidths).
  void uncrossLegs(const Observation& obs, int iterations);
  // A head tipped far from the trunk: tried straight on the neck (kHeadTrialDeg).
  void straightenHead(const Observation& obs);
  // recover's crouched or bent candidate: the trunk leaning `leanRad` forward
  // with the head under the person's top, the legs reaching `ankles` (mm);
  // kLeanOverFeet (fit.cpp): the lean that puts the hips a straight leg's
  // length over the feet seen. False when it cannot be placed so.
  bool placeBent(const Observation& obs, float leanRad, const Vec3 ankles[2], const Extremities* found);
  float fitEnergy(const Observation& obs) const;      // what the fit minimises, for this pose
  void step(const Observation& obs, bool countSupport);
  void measureClothing(const UserCloud& cloud);
  void reseatLimbs(const Extremities& found, bool all);
  void placeLimb(int limb, Vec3 target, Vec3 bendHint);
  void freeSpace(const Observation& obs, float* A, float* g);
  void floorContact(const Ground& ground, float* A, float* g);
  void unseenLegs(const Observation& obs, float* A, float* g);
  // A knee whose shin the points hardly show, seen from above on someone
  // standing, is drawn toward the straight leg (kStraightLegSupport); so is
  // a nearly straight knee of someone bent over in a skirt or coat
  // (bentOverStraightLegs, kBentOverKneeDeg).
  void straightenHiddenKnees(float* A, float* g);
  bool bentOverStraightLegs() const;
  // A clothed trunk leaning forward with both feet down keeps the hips over
  // the feet (kHipsOverFeetWeight).
  void hipsOverFeet(const Ground& ground, float* A, float* g);
  // In a squat, a foot flat on the floor holds its shin within
  // kShinMaxLeanDeg of the floor's up, forward.
  void shinsOverFeet(const Ground& ground, float* A, float* g);
  // ...and the trunk stays within kSquatLeanDeg of it.
  void squatUpright(const Ground& ground, float* A, float* g);
  void applyLimits();
  void bringLimbsIntoView(const UserCloud& cloud);
  void markBeyondBorder(const Observation& obs);
  // Own pixels of the user within kHeldArmBesideMm of (x, y) along its row, m the capsule's point there.
  bool besideUser(const Observation& obs, Vec3 m, int x, int y) const;
  bool armHangs(bool left) const;  // the last fit's elbow below the shoulder, the hand below the elbow
  void hangHeldLimbs();  // after markBeyondBorder: legs and arms beyond it ease towards hanging
  void holdArmsInPose();  // after markBeyondBorder: the arms holdArmInPose asked for
  // Within marginMm of a border the user is cut by (the left or right one only with sidesOnly).
  bool nearCutBorder(Vec3 p, float marginMm, bool sidesOnly = false) const;
  Mat3 armOrientation(bool left, bool forearm) const;  // a shoulder's or elbow's world axes
  Mat3 legOrientation(bool left, bool shin) const;     // a hip's or knee's world axes

  BodyModel model_;
  Camera camera_;
  Ground ground_;  // this frame's floor: its normal is the body's up
  BodyPose pose_;
  PosedBody posed_;
  int support_[kSegmentCount] = {};  // points explained by each segment this frame
  int reseats_ = 0;
  float inlierShare_ = 0;
  bool bentPlaced_ = false;  // recover placed the model bent; until it stands again, its head follows the top
  bool sinking_ = false;        // the last fit: the person is going down (sinking)
  bool upright_ = false;          // this fit: the person's top reaches kUprightShare of their height
  bool footDiscounted_ = false;   // this fit: a sensor looking down on someone standing (kFootTopAnkleHeights)
  bool placedSinking_ = false;  // with bentPlaced_: placed while the person went down
  float hipsStep_ = 0;  // the hips' smoothed move along the floor per fit (mm)
  float lastTop_ = -1;       // the person's top at the last fit (mm above the floor); -1 before the first since init
  float lowestTop_ = -1;     // while bentPlaced_: the person's lowest top (mm above the floor) since; -1 before the first fit
  bool leanedBack_ = false;  // the last fit leaned far back (leansFarBack): recover places the model bent
  bool stoodUp_ = false;     // the last fit: a bent placement stood up again (stoodUp)
  bool risen_ = false;       // the last fit: the person's top rose above a bent placement's head (risen)
  // Limb segments beyond the left or right border the person is cut by this
  // frame (fit.cpp, kBorderHoldMm): unobserved, they keep their pose.
  bool beyond_[kSegmentCount] = {};
  bool hipBeyond_[2] = {};  // left, right hip at or beyond that border this frame
  bool shoulderBeyond_[2] = {};  // left, right shoulder at or beyond that border this frame
  bool cut_[4] = {};        // the user is cut by the left, right, top, bottom border this frame
  bool placing_ = false;    // init's settling steps: no limb is held
  Vec3 lastTorso_;          // the torso joint at the last markBeyondBorder
  bool torsoSeen_ = false;   // lastTorso_ is from a fit (not a placement)
  bool leaving_ = false;     // this fit: the trunk moves toward the side border the person is cut by
  bool armInPose_[2] = {};  // left, right arm held in the pose for the next fit (holdArmInPose)
  bool limbsHeld_ = false;  // steps keep the arms' and legs' pose (while measuring clothing)
  bool trunkUpright_ = false;  // with limbsHeld_: the trunk stays upright and settles on the head and shoulders
  float clothMm_[kCapsuleCount] = {};   // mm of clothing in front of each capsule, measured at the first init
  bool clothDoubtful_ = false;          // see clothingDoubtful()
  float clothTwinGapMm_ = 0;            // see clothingTwinGapMm()
  bool clothAcross_ = false;            // a sensor looking down: clothing measured and padded across each capsule's axis
  float frontPad_[kCapsuleCount] = {};  // mm each capsule reaches further on its camera-facing side (clothMm_)
  float sideCutClothMm_[kCapsuleCount] = {};  // clothMm_ as read with the trunk settled on the chest: the padding while a side cuts the person
  int bellyCapsule_ = -1;               // the trunk's main capsule (waist to chest)
  float bellyPad_ = 0;                  // mm of cloth in front of it at the waist, fading to none at its top
  // The padding of capsule c at q on its axis (frontPad_, and the belly's taper).
  float padAt(int c, Vec3 q) const;
};

}  // namespace skeltrack

// Limbs that stay right: the fit on simulated depth where a body part's
// surface misleads it. Clothing over the thighs (a skirt, a coat) must not
// bend the knees forward, nor keep the model crouched inside a coat after a
// squat; a sensor looking down must not lift the feet off the floor. Labels
// from the simulated world (the fit alone is judged) unless a case says
// otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "skeleton_eval.h"

namespace {

// OpenNI joint ids.
constexpr int kHead = 1, kWaist = 4, kHandL = 9, kHandR = 15, kHipL = 17, kKneeL = 18, kFootL = 20, kHipR = 21, kKneeR = 22, kFootR = 24;

double distanceMm(const skeltrack::Vec3& a, const skeltrack::Vec3& b) {
  return std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) +
                   double(a.z - b.z) * (a.z - b.z));
}

// Mean distance (mm) of `person`'s `joints` from the truth, with how many
// joint-frames were scored, over the frames from `fromFrame` on.
struct JointError {
  double meanMm = 0;
  int count = 0;
};

JointError meanErrorMm(const skeleval::EvalOptions& o, int person, const std::vector<int>& joints, int fromFrame = 0) {
  skeleval::SkeletonEval eval(o);
  double sum = 0;
  int count = 0;
  while (eval.step()) {
    if (eval.frame() < fromFrame) continue;
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      if (!sk || eval.matchedPerson(b.id) != person) continue;
      for (int j : joints) {
        skeltrack::Vec3 truth;
        if (!eval.truthPosition(person, j, &truth)) continue;
        sum += distanceMm((*sk)[j - 1].position, truth);
        ++count;
      }
    }
  }
  return {count ? sum / count : 0, count};
}

const std::vector<int> kMain(std::begin(skeleval::kMainJoints), std::end(skeleval::kMainJoints));

// One person's joints over a window of frames, with the tracker's own labels.
struct Window {
  const char* scene;
  bool needPose;
  int person, fromFrame, toFrame;
  double boundMm;  // mean error of the joints
};

// Each window's mean error is within its bound, the person tracked for at
// least half of it.
template <size_t N>
void expectJointsWithin(const Window (&windows)[N], const std::vector<int>& joints) {
  for (const Window& w : windows) {
    SCOPED_TRACE(testing::Message() << w.scene << " person " << w.person << (w.needPose ? ", pose" : ", no pose"));
    skeleval::EvalOptions o;
    o.scene = w.scene;
    o.needPose = w.needPose;
    o.trueLabels = false;
    o.frames = w.toFrame;
    const JointError e = meanErrorMm(o, w.person, joints, w.fromFrame);
    ASSERT_GT(e.count, int(joints.size()) * (w.toFrame - w.fromFrame) / 2);
    EXPECT_LT(e.meanMm, w.boundMm);
  }
}

template <size_t N>
void expectMainJointsWithin(const Window (&windows)[N]) {
  expectJointsWithin(windows, kMain);
}

TEST(Limbs, KneesUnderClothesStayOverTheFeet) {
  // "two": person 2 (slim, in a skirt that ends at the knees) stands with
  // straight legs; "four": person 3 wears a coat to the knees; "coats":
  // person 1 (heavy, in a coat, at 4 m from a level sensor); under sensors
  // looking down, "high": person 1 (slim, in a skirt, 13 degrees) and
  // "perched": person 1 (heavy, in a coat, 12 degrees).
  // Fitted to the cloth as if it were skin, the knees sat 95 and 110 mm off,
  // most of it in front of the truth. With the cloth grown all round the
  // capsules rather than in front of them only, coats still had 94 mm. Seen
  // from above, the cloth measured along the camera's ray read about half of
  // it: high's and perched's knees sat 80 and 110 mm off.
  struct Case {
    const char* scene;
    int person;
    double boundMm;  // mean error of both knees
  } cases[] = {{"two", 2, 85}, {"four", 3, 100}, {"coats", 1, 65}, {"high", 1, 60}, {"perched", 1, 85}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.frames = 200;
    const JointError e = meanErrorMm(o, c.person, {kKneeL, kKneeR});
    ASSERT_GT(e.count, 100);
    EXPECT_LT(e.meanMm, c.boundMm);
  }
}

TEST(Limbs, TheWaistUnderACoatStaysOverTheHips) {
  // A coat stands off the belly more the lower it gets: fitted as skin, it
  // pulled the waist toward the camera and leaned the trunk back (44 and
  // 64 mm off; with the belly padded 38 and 59).
  // "coats": person 1 (heavy, in a coat, at 4 m from a level sensor);
  // "perched": person 1 (heavy, in a coat, under a sensor 12 degrees down).
  struct Case {
    const char* scene;
    int person;
    double boundMm;  // mean error of the waist
  } cases[] = {{"coats", 1, 41}, {"perched", 1, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.frames = 200;
    const JointError e = meanErrorMm(o, c.person, {kWaist});
    ASSERT_GT(e.count, 50);
    EXPECT_LT(e.meanMm, c.boundMm);
  }
}

TEST(Limbs, TheHipsUnderACoatStayBehindIt) {
  // Someone in a coat holding the pose: the trunk was settled on the chest,
  // which the coat covers too, before the cloth was measured; leaning back
  // onto it, it read only part of the cloth and the hips then sat on the
  // cloth toward the camera (38, 37 and 44 mm off; settled upright on the
  // head and shoulders 18, 12 and 31).
  // "coats": person 1 (heavy, in a coat, at 4 m from a level sensor) up to
  // the first squat; "exits": person 2 (heavy, in a coat, at 3.5 m) standing
  // after the pose; "perched": person 1 (heavy, in a coat, under a sensor 12
  // degrees down) up to the first squat.
  struct Case {
    const char* scene;
    int person;
    int fromFrame, frames;
    double boundMm;  // mean error of both hips
  } cases[] = {{"coats", 1, 0, 190, 27}, {"exits", 2, 330, 395, 24}, {"perched", 1, 0, 190, 38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.frames = c.frames;
    const JointError e = meanErrorMm(o, c.person, {kHipL, kHipR}, c.fromFrame);
    ASSERT_GT(e.count, 50);
    EXPECT_LT(e.meanMm, c.boundMm);
  }
}

TEST(Limbs, ACoatFirstMeasuredMidStrideIsMeasuredAgainWhileWalking) {
  // "six" without the pose: person 1 (1.88 m, in a heavy coat) walks in and
  // is calibrated mid-stride; the clothing read then takes one leg for cloth
  // and pads the other for none. Until the person stood still the legs slid
  // forward into the coat, the knees 110 to 150 mm in front of the truth
  // (hips and knees 76 mm off over frames 62-81).
  const Window cases[] = {{"six", false, 1, 62, 82, 72}};
  expectJointsWithin(cases, {kHipL, kHipR, kKneeL, kKneeR});
}

TEST(Limbs, ACoatFirstReadWalkingInIsReadAgainOverTheNextStrides) {
  // "exits" without the pose: person 2 (1.68 m, heavy, in a coat) walks in
  // and is calibrated walking, never standing still. Read on that one frame,
  // the coat padded the hips and thighs thin and the hips and knees sat
  // 26 mm off over frames 285-339 (20 with the reading taken over the strides).
  const Window cases[] = {{"exits", false, 2, 285, 340, 23}};
  expectJointsWithin(cases, {kHipL, kHipR, kKneeL, kKneeR});
}

TEST(Limbs, ACoatMeasuredStandingStillWithoutThePoseKeepsTheHipsAndKneesBehindIt) {
  // "coats" without the pose: person 1 (1.92 m, heavy, in a coat, at 4 m)
  // walks in, stands still and is measured again. Read with the trunk settled
  // on the chest, the coat read 20 to 25 mm thin and the hips and knees sat
  // 40 and 54 mm off over frames 130-199 (18 and 24 with the pose).
  const Window cases[] = {{"coats", false, 1, 130, 200, 40}};
  expectJointsWithin(cases, {kHipL, kHipR, kKneeL, kKneeR});
}

TEST(Limbs, APersonStandingUpFromASquatInACoatIsFollowedAgain) {
  // "coats": person 1 (1.92 m, heavy, in a coat to the knees, at 4 m) squats
  // at 202-282 and stands up. Folded inside the coat, the model once stayed
  // crouched after the person rose, its head 300 mm and more below theirs for
  // over 100 frames while every point still lay near it: a person standing
  // clearly taller than the model reaches now restarts the fit.
  skeleval::EvalOptions o;
  o.scene = "coats";
  o.trueLabels = false;
  o.frames = 300;
  const JointError e = meanErrorMm(o, 1, {kHead}, 285);
  ASSERT_GT(e.count, 10);
  EXPECT_LT(e.meanMm, 100);
}

TEST(Limbs, ASquatInACoatIsFollowedCrouched) {
  // "coats": person 3 (1.86 m, in a coat to the knees, at 3.8 m from a level
  // sensor) squats at about 440-515. The fit once slid the hips forward onto
  // the coat's front and leaned the trunk back onto it (the 15 main joints
  // 264 mm off on average at 455-490); placed anew standing it slid there
  // again. It is now placed crouched over the feet: about 120 mm.
  skeleval::EvalOptions o;
  o.scene = "coats";
  o.trueLabels = false;
  o.frames = 490;
  const JointError e = meanErrorMm(o, 3, kMain, 455);
  ASSERT_GT(e.count, 300);
  EXPECT_LT(e.meanMm, 190);
}

TEST(Limbs, ASquatHeldInACoatOrSkirtIsFittedBehindItsFront) {
  // Placed crouched, the model was still pulled forward by the cloth hanging
  // in front of it from the chest to the knees (the 15 main joints, mean mm,
  // before: coats person 1 in a coat 201, person 2 in a skirt 138; perched
  // person 1, 256 without the pose and 224 with it). The last row is person
  // 2 standing up while person 3 passes in front: a crouched model whose
  // head kept near the rising top stood up late there and the users swapped
  // (about 200 mm).
  const Window cases[] = {{"coats", false, 1, 220, 260, 165},  {"coats", false, 2, 215, 245, 118},
                          {"perched", false, 1, 200, 240, 215}, {"perched", true, 1, 200, 240, 200},
                          {"coats", true, 2, 240, 270, 100}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, APersonGoingDownIntoASquatIsPlacedCrouchedOnTheWay) {
  // The standing fit followed someone going down in a coat or skirt by
  // sliding onto the cloth in front, and was placed crouched only once it
  // leaned far back, with the person nearly down (the 15 main joints, mean
  // mm, before: coats person 2 in a skirt 182 with the pose, 129 without;
  // perched person 2 in a skirt under a sensor looking down, 93).
  const Window cases[] = {{"coats", true, 2, 200, 240, 130},
                          {"coats", false, 2, 200, 225, 112},
                          {"perched", false, 2, 215, 240, 87}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, GoingDownIntoASquatInACoatIsCaughtAsTheFitLeansBackOntoIt) {
  // Going down in a coat, the standing fit leaned back onto the coat's front
  // with nearly all the points still near it (inlier share 0.87-0.98), and
  // was placed crouched only once it leaned far back, the person nearly down
  // (the 15 main joints, mean mm, before: perched person 1 146, coats person
  // 1 85, both with the pose; now about 100 and 62).
  const Window cases[] = {{"perched", true, 1, 195, 215, 125}, {"coats", true, 1, 205, 225, 75}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, ACoatHangingInFrontOfALeaningTrunkDoesNotDrawTheHipsForward) {
  // Squatting or bending forward in a coat or skirt, the cloth hangs from the
  // chest or waist straight to the knees, in front of the hips; its front and
  // sides drew the pelvis and thighs forward onto it (the 15 main joints,
  // mean mm, before: coats person 1 squatting without the pose 118, person
  // 2 going down into a squat with it 120, person 1 bending 65 degrees with
  // it 98).
  const Window cases[] = {{"coats", false, 1, 210, 250, 113},
                          {"coats", true, 2, 205, 245, 114},
                          {"coats", true, 1, 330, 360, 93}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, ADeepBendInACoatPivotsOverTheFeet) {
  // Bending 50 to 70 degrees in a coat, the hips stay over the feet and the
  // trunk pivots about them; the coat hiding the thighs let the fit slide
  // the hips forward and down onto it, the trunk read 30 degrees short (the
  // 15 main joints, mean mm, before: coats person 1 with the pose 88, person
  // 3 without it 91, perched person 1 with it 99, without it at 50 degrees
  // 65).
  const Window cases[] = {{"coats", true, 1, 330, 360, 60},
                          {"coats", false, 3, 605, 630, 60},
                          {"perched", true, 1, 400, 430, 60},
                          {"perched", false, 1, 510, 540, 50}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, KneesBentOverInACoatSeenFromAboveStayStraight) {
  // "perched": person 1 (1.94 m, in a coat, under a sensor 1.7 m up and 12
  // degrees down) bends 50 degrees on straight legs at about 505-555. The
  // coat hanging in front drew the knees forward onto it, the hips a little
  // low (the knees, mean mm over the window, before: 115 with the pose, 113
  // without; now about 45).
  const Window cases[] = {{"perched", true, 1, 510, 540, 80}, {"perched", false, 1, 510, 540, 80}};
  expectJointsWithin(cases, {kKneeL, kKneeR});
}

TEST(Limbs, AShinInASquatLeansNoFurtherThanTheAnkleBends) {
  // "perched", with the pose: both people squat under a sensor looking down,
  // person 1 in a coat at 205-240, person 2 in a skirt at 230-270. The fit
  // drew the knees onto the cloth's front, the shins leaning 55-60 degrees
  // with the feet flat, and the hips forward after them (mean mm over the
  // window, before: person 1's knees 263, person 2's 15 main joints 102;
  // now about 223 and 85).
  const Window knees[] = {{"perched", true, 1, 205, 240, 245}};
  expectJointsWithin(knees, {kKneeL, kKneeR});
  const Window body[] = {{"perched", true, 2, 230, 270, 95}};
  expectMainJointsWithin(body);
}

TEST(Limbs, ASquatHeldInACoatKeepsTheTrunkNearUpright) {
  // Held in a coat, the crouched fit tipped the trunk forward onto the cloth
  // over the thighs (coats person 1, level sensor: 60 degrees, the hips 250
  // mm high, as a bend) or sat 100 mm forward on the coat with the knees on
  // its front (perched person 1, sensor looking down). The 15 main joints,
  // mean mm over the held squat, before: 150 and 112; now about 93 and 88.
  const Window cases[] = {{"coats", true, 1, 232, 258, 115}, {"perched", true, 1, 212, 234, 100}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, SomeoneElsesRaisedHandAboveTheHeadIsNotTheTop) {
  // "coats": person 1 rises out of a 50 degree bend while person 3, further
  // back, holds a hand up just above their head in the view; the hand's few
  // points went to person 1 as their top, 350 mm above the head. Read as
  // upright at once, the fit let the hips slide forward and was placed
  // standing twice (single frames 240 and 250 mm off; the 15 main joints, mean
  // mm over the window, before: 100).
  const Window cases[] = {{"coats", true, 1, 360, 370, 50}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, RisingOutOfABendIsPlacedWithTheHipsOverTheFeet) {
  // "perched": person 1 (in a coat, under a sensor looking down) rises out
  // of a 70 degree bend; placed anew, the 45 degree candidate hung the hips
  // 300 mm ahead of the ankles and 130 mm low, yet explained the points best
  // (the 15 main joints, mean mm over the window, before: 70).
  const Window cases[] = {{"perched", true, 1, 431, 435, 55}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, ABendPlacedAnewStandsOnStraightLegsOverTheFeetSeen) {
  // Placed anew going down into a bend or rising out of one in a coat, the
  // fixed trunk leans left the hips off the feet and the knees folded 30
  // degrees forward to reach them, for ten frames ("perched" person 1 rising
  // out of 70 degrees, "coats" person 3 going down into 70; the knees, mean
  // mm over the window, before: 100 and 73; now about 58 and 48).
  const Window cases[] = {{"perched", true, 1, 432, 442, 80}, {"coats", true, 3, 604, 610, 62}};
  expectJointsWithin(cases, {kKneeL, kKneeR});
}

TEST(Limbs, RisingOutOfABendIsNotPlacedStandingWhileTheTrunkStillLeans) {
  // "perched": person 1 rises out of a 70 degree bend in a coat; with the
  // knees straight and the top back above 0.8 of their height the model was
  // placed anew standing while the trunk still leaned over 40 degrees, and
  // read it 20 degrees upright for several frames (the 15 main joints, mean
  // mm over the window, before: 70; frames 113 and 95 mm off).
  const Window cases[] = {{"perched", true, 1, 436, 441, 50}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, ALegFoldedUpOutOfSightAfterASquatIsPlacedAgain) {
  // "perched": person 1 (1.94 m, heavy, in a coat, under a sensor looking
  // down) squats at 2.6 m from frame 200 and stands up. The model once kept a
  // leg folded up behind the thigh, its foot at hip height, for over 150
  // frames while the other leg stood on both feet (the 15 main joints 154 mm
  // off on average at 250-290 without the pose; 140 mm with it, where the
  // hand hanging beside the folded foot passed for it): a leg folded away
  // while both feet are detected low now restarts the fit.
  for (bool needPose : {false, true}) {
    SCOPED_TRACE(needPose ? "pose" : "no pose");
    skeleval::EvalOptions o;
    o.scene = "perched";
    o.needPose = needPose;
    o.trueLabels = false;
    o.frames = 290;
    const JointError e = meanErrorMm(o, 1, kMain, 250);
    ASSERT_GT(e.count, 300);
    EXPECT_LT(e.meanMm, 100);
  }
}

TEST(Limbs, AShinFoldedUpAfterAKickIsPlacedAgain) {
  // "perched", with the pose: person 2 (slim, in a skirt) kicks and squats
  // before frame 400. The model kept the left shin folded up at about 90
  // degrees with the foot near the knee, hidden behind the thigh so nothing
  // pulled it down, until frame 650 (the feet 329 mm off on average at
  // 400-650): a knee folded well short of a squat's now also counts as folded
  // away when both feet are detected low.
  skeleval::EvalOptions o;
  o.scene = "perched";
  o.trueLabels = false;
  o.frames = 650;
  const JointError e = meanErrorMm(o, 2, {kFootL, kFootR}, 400);
  ASSERT_GT(e.count, 300);
  EXPECT_LT(e.meanMm, 120);
}

TEST(Limbs, LegsFittedCrossedAreUncrossed) {
  // "perched", without the pose: person 2 (slim, in a skirt). Calibrated
  // while walking in (frame 117), the model was placed with the thighs
  // crossed, each knee over the other foot, and kept that while she stood
  // and held the pose: the knees 167 mm and the feet 94 mm off on average
  // to frame 215. After a kick she walks back to 4 m from frame 430 and
  // stands: the shins were fitted onto each other's points, an X under
  // knees side by side, to frame 640: the feet 229 mm off.
  struct Case {
    int frames, fromFrame;
    std::vector<int> joints;
  } cases[] = {{215, 0, {kKneeL, kKneeR, kFootL, kFootR}}, {640, 430, {kFootL, kFootR}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frames " << c.fromFrame << " to " << c.frames);
    skeleval::EvalOptions o;
    o.scene = "perched";
    o.needPose = false;
    o.trueLabels = false;
    o.frames = c.frames;
    const JointError e = meanErrorMm(o, 2, c.joints, c.fromFrame);
    ASSERT_GT(e.count, 300);
    EXPECT_LT(e.meanMm, 100);
  }
}

TEST(Limbs, KneesFittedCrossedBesideASideBorderAreUncrossed) {
  // "sidle", with the pose: person 1 (slim, in a skirt) stands a third
  // beyond the left border and kicks with the outer leg about frame 400. The
  // thighs were fitted onto each other's points, the knees crossed by about
  // 100 mm over feet apart (under the crossed legs' threshold), and kept so
  // while she stood and turned: the knees 126 mm off on average at 430-490
  // (73 once tried uncrossed).
  const Window cases[] = {{"sidle", true, 1, 430, 490, 100}};
  expectJointsWithin(cases, {kKneeL, kKneeR});
}

TEST(Limbs, FeetUnderASensorLookingDownAreFollowedOnTheFloor) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 1 (slim, in a
  // skirt) and person 2 (heavy, in a coat) walk between 2 and 3.6 m. Seen
  // from above, a foot lies within the background margin of the floor just
  // behind it: dropped as scene by the user stages, the person ended at the
  // shin and the floor showing there drew the ankles up and aside. The feet
  // were 140 mm (person 1), 101 and 82 mm (person 2, with and without the
  // pose) off on average over the first 450 frames.
  struct Case {
    int person;
    bool needPose;
    double boundMm;  // mean error of both feet
  } cases[] = {{1, true, 120}, {2, true, 92}, {2, false, 74}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "person " << c.person << (c.needPose ? ", pose" : ", no pose"));
    skeleval::EvalOptions o;
    o.scene = "high";
    o.needPose = c.needPose;
    o.trueLabels = false;
    o.frames = 450;
    const JointError e = meanErrorMm(o, c.person, {kFootL, kFootR});
    ASSERT_GT(e.count, 500);
    EXPECT_LT(e.meanMm, c.boundMm);
  }
}

TEST(Limbs, AClothedKneeAtTheBottomOfTheViewStaysUnderTheHip) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 2 (heavy, in a
  // coat) comes to 2.1 m and reaches up, the knees at the bottom border.
  // Only a strip of coat showed under them and its hem pulled the knees
  // forward before they left the view, the trunk and arms with them (the 15
  // main joints 73 mm off on average at 260-320).
  const Window cases[] = {{"high", true, 2, 260, 320, 50}};
  expectMainJointsWithin(cases);
}

TEST(Limbs, AWalkingFootAtTheBottomOfTheViewIsNotHungUnderTheHip) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 1 (slim, in a
  // skirt) walks back from 1.9 m. The front foot shows in the bottom rows,
  // a stride ahead of the hips, while the rear one is below the view: the
  // fit hung the legs under the hips, the foot in view 300-450 mm off
  // (both feet 165 mm off on average at 270-300).
  const Window cases[] = {{"high", true, 1, 270, 300, 150}};
  expectJointsWithin(cases, {kFootL, kFootR});
}

TEST(Limbs, AnAnkleSeenFromAboveStaysOffTheToes) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 1 (slim, in a
  // skirt) stands at 3.5 m reaching up, the feet in view near the bottom
  // border. The model has no foot: the foot's points drew the shins' ends
  // toward the toes, the ankles 60 mm nearer the camera and lower (both
  // feet 78 mm off on average at 300-360).
  const Window cases[] = {{"high", true, 1, 300, 360, 65}};
  expectJointsWithin(cases, {kFootL, kFootR});
}

TEST(Limbs, LegsHiddenUnderASkirtSeenFromAboveStayStraight) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 1 (slim, in a
  // skirt) comes to 2.1 m and reaches up, the shins under the hem at the
  // bottom border. Few points showed of them, and the skirt bent the knees
  // forward onto it (knees and feet 49 and 51 mm off on average at 420-510,
  // with and without the pose).
  const Window cases[] = {{"high", true, 1, 420, 510, 45}, {"high", false, 1, 420, 510, 45}};
  expectJointsWithin(cases, {kKneeL, kKneeR, kFootL, kFootR});
}

TEST(Limbs, AHiddenFootIsNotSeatedOnTheOtherFoot) {
  // "perched": the sensor 1.7 m up and 12 degrees down; person 2 (slim, in a
  // skirt) walks back from 2.7 m. The foot behind the other leg went
  // undetected, and the other foot, swinging ahead of the fit, was taken
  // for it: the hidden foot was seated onto it, 600 mm nearer the camera
  // (both feet 214 mm off on average at 300-316).
  const Window cases[] = {{"perched", true, 2, 300, 316, 150}};
  expectJointsWithin(cases, {kFootL, kFootR});
}

TEST(Limbs, AHiddenRearFootSeenFromAboveIsDrawnBehindTheFrontLeg) {
  // "perched": the sensor 1.7 m up and 12 degrees down; person 2 (slim, in a
  // skirt) walks back from 2.8 to 4.0 m. The rear foot hides behind the
  // front leg; where the model put it nearer the camera the floor showed
  // through, and the pull toward the person's pixels at the model's own
  // depth only lifted it: both feet 127 mm off on average at 430-465.
  const Window cases[] = {{"perched", true, 2, 430, 465, 100}};
  expectJointsWithin(cases, {kFootL, kFootR});
}

TEST(Limbs, TheHeadStaysOnTheNeck) {
  // "exits" without the pose: person 1 (1.75 m) walks out of the right side
  // and back. Nothing held the head on the neck: the fit tipped it about 43
  // degrees forward off the trunk, the head 154 mm off on average at 210-300.
  // "row" without the pose: person 3 (1.62 m, at the left end) raises the
  // pose tracked; the left hand, rising fast past the head, drew the head 35
  // degrees onto it, and it stayed tipped beside the raised forearm (128 mm
  // off on average at 160-224).
  const Window cases[] = {{"exits", false, 1, 210, 300, 60}, {"row", false, 3, 160, 224, 60}};
  expectJointsWithin(cases, {kHead});
}

TEST(Limbs, AnArmHangingAtTheSideWalkingOutThroughTheBorderIsNotFoldedIntoTheView) {
  // "exits": person 2 walks out through the right side, the right arm
  // hanging by the hip. Held beyond the border, it was let go wherever its
  // capsule showed over the floor in the gap beside the hip, and the hip's
  // points folded it across onto the visible half: the hand 172 mm off on
  // average at 424-440 (202 without the pose).
  const Window cases[] = {{"exits", true, 2, 424, 440, 160}, {"exits", false, 2, 424, 440, 160}};
  expectJointsWithin(cases, {kHandR});
}

TEST(Limbs, AHandReachingTowardAHighSensorCloseByStaysThePersons) {
  // "high": the sensor 2.1 m up and 13 degrees down; person 2 (1.82 m) at
  // 2.1 m reaches up and forward. The depth jump along the foreshortened
  // forearm cut the hand off into a piece of its own, given to nobody, and
  // the fit, without its points, dropped the arm to hanging: the left hand
  // 492 mm off on average at 280-290.
  const Window cases[] = {{"high", true, 2, 280, 290, 150}};
  expectJointsWithin(cases, {kHandL});
}

TEST(Limbs, AHandRaisedAlongTheSideBorderIsFollowedBackIntoTheView) {
  // "row" without the pose: the people at either end, cut by the side
  // border, raise the pose fast. The outer hand swung out beyond the border,
  // the arm was held there, and the raised hand detected back at the border
  // was taken for where the view ends: the hand stayed out sideways, 275
  // and 345 mm off on average at 164-224 (person 3's left, person 4's right).
  const Window left[] = {{"row", false, 3, 164, 224, 150}};
  expectJointsWithin(left, {kHandL});
  const Window right[] = {{"row", false, 4, 164, 224, 150}};
  expectJointsWithin(right, {kHandR});
}

}  // namespace

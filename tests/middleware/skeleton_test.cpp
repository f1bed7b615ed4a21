// The skeleton stages on simulated depth: the pose -> calibration -> tracking
// event sequence with and without the pose, the pose with an arm hidden by a
// nearer person, failed calibrations with their status, saved calibration
// data, six people at once, and skeleton accuracy on a held-out take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model.h"
#include "pose.h"
#include "scene.h"
#include "skeleton_eval.h"

namespace {

using skeltrack::BodyEvent;
using skeltrack::CalibrationStatus;

struct Seen {
  int64_t frame;
  BodyEvent event;
};

std::vector<Seen> runCollecting(skeleval::SkeletonEval& eval, skeltrack::UserId user, int64_t untilTracked = -1) {
  std::vector<Seen> seen;
  while (eval.step()) {
    for (const BodyEvent& e : eval.lastEvents())
      if (e.user == user) seen.push_back({eval.frame(), e});
    if (untilTracked >= 0 && eval.tracker().skeleton(user)) break;
  }
  return seen;
}

int64_t firstOf(const std::vector<Seen>& seen, BodyEvent::Kind kind) {
  for (const Seen& s : seen)
    if (s.event.kind == kind) return s.frame;
  return -1;
}

TEST(SkeletonEvents, PoseThenCalibrationThenTracking) {
  skeleval::EvalOptions o;
  o.scene = "standing";  // holds Psi from frame 0
  o.frames = 60;
  skeleval::SkeletonEval eval(o);
  const auto seen = runCollecting(eval, 1, 0);
  const int64_t pose = firstOf(seen, BodyEvent::PoseDetected);
  const int64_t start = firstOf(seen, BodyEvent::CalibrationStart);
  const int64_t end = firstOf(seen, BodyEvent::CalibrationEnd);
  ASSERT_GE(pose, 0);
  EXPECT_EQ(start, pose + 1);  // the request made in the PoseDetected callback
  ASSERT_GT(end, start);
  for (const Seen& s : seen) {
    if (s.event.kind == BodyEvent::CalibrationEnd) {
      EXPECT_EQ(s.event.calibrationStatus, CalibrationStatus::Ok);
    }
  }
  // Tracked within a second of the pose being held.
  ASSERT_NE(eval.tracker().skeleton(1), nullptr);
  EXPECT_LE(eval.frame(), 30);
  EXPECT_TRUE(eval.tracker().isCalibrated(1));

  // Every joint is filled; the upper body is seen, with orientations (the
  // feet touch the image's bottom row at this distance, so they may be only
  // inferred), and an orientation is claimed only with a seen position.
  eval.step();
  const skeltrack::SkeletonEstimate& sk = *eval.tracker().skeleton(1);
  for (const skeltrack::JointEstimate& j : sk) {
    if (&j - &sk[0] < 16) {
      EXPECT_EQ(j.positionConfidence, 1.0f);
    }
    EXPECT_GE(j.positionConfidence, 0.5f);
    EXPECT_EQ(j.orientationConfidence, j.positionConfidence == 1.0f ? 1.0f : 0.0f);
    EXPECT_GT(j.position.z, 1500);
    float det = j.orientation[0] * (j.orientation[4] * j.orientation[8] - j.orientation[5] * j.orientation[7]) -
                j.orientation[1] * (j.orientation[3] * j.orientation[8] - j.orientation[5] * j.orientation[6]) +
                j.orientation[2] * (j.orientation[3] * j.orientation[7] - j.orientation[4] * j.orientation[6]);
    EXPECT_NEAR(det, 1, 1e-3);  // a rotation
  }

  // A profile without the legs: their joints carry no confidence.
  bool upper[skeltrack::kJointCount];
  for (int j = 0; j < skeltrack::kJointCount; ++j) upper[j] = j < 16;
  eval.tracker().setActiveJoints(upper);
  eval.step();
  const skeltrack::SkeletonEstimate& sk2 = *eval.tracker().skeleton(1);
  EXPECT_EQ(sk2[0].positionConfidence, 1.0f);
  EXPECT_EQ(sk2[17].positionConfidence, 0.0f);
}

TEST(SkeletonEvents, WithoutThePoseAPersonWalkingInIsCalibratedWithinTwoSeconds) {
  skeleval::EvalOptions o;
  o.scene = "demo";  // user 1 walks in from the left from frame 0 and never holds the pose before 70
  o.needPose = false;
  o.frames = 61;     // two seconds
  skeleval::SkeletonEval eval(o);
  const auto seen = runCollecting(eval, 1, 0);
  EXPECT_EQ(firstOf(seen, BodyEvent::PoseDetected), -1);
  ASSERT_NE(eval.tracker().skeleton(1), nullptr) << "not tracked within two seconds";
  // Calibrations while the person is still partly outside the view fail with
  // that reason and are retried.
  int failures = 0;
  for (const Seen& s : seen)
    if (s.event.kind == BodyEvent::CalibrationEnd && s.event.calibrationStatus != CalibrationStatus::Ok) {
      ++failures;
      EXPECT_EQ(s.event.calibrationStatus, CalibrationStatus::SideFov) << "frame " << s.frame;
    }
  EXPECT_GT(failures, 0);
}

// One user of a rendered frame of the simulated world, as the user stages
// would hand it over (true labels), checked for Psi with and without the
// depth in front of them.
skeltrack::PoseCheck psiIn(const char* scene, int frame, skeltrack::UserId user, bool seeFront) {
  simsensor::WorldConfig config;
  config.scene = scene;
  simsensor::GroundTruth truth(config, true);
  const simsensor::World& w = truth.at(frame);
  skeltrack::DepthFrame df;
  df.depth = w.depthMap();
  const int width = df.camera.width, height = df.camera.height;
  skeltrack::UserBlob blob;
  blob.id = user;
  blob.minX = width;
  blob.minY = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (w.labelMap()[size_t(y) * width + x] == user) {
        ++blob.pixels;
        blob.minX = std::min(blob.minX, x), blob.maxX = std::max(blob.maxX, x);
        blob.minY = std::min(blob.minY, y), blob.maxY = std::max(blob.maxY, y);
      }
  blob.cutLeft = blob.minX == 0;
  blob.cutRight = blob.maxX == width - 1;
  blob.cutTop = blob.minY == 0;
  blob.cutBottom = blob.maxY == height - 1;
  skeltrack::UserCloud cloud;
  cloud.reserve();
  skeltrack::extractUserCloud(df, w.labelMap(), blob, &cloud);
  const simsensor::Plane floor = simsensor::floorPlane(w.room().mount);
  skeltrack::Plane plane;
  plane.normal = {floor.normal[0], floor.normal[1], floor.normal[2]};
  plane.offset = floor.offsetMm;
  plane.valid = true;
  const skeltrack::UserInFrame around{&df, w.labelMap(), user};
  return skeltrack::checkPsi(cloud, skeltrack::groundFor(plane, cloud), seeFront ? &around : nullptr);
}

TEST(SkeletonPose, AnArmHiddenOrBeyondTheBorderIsNotAnArmMissing) {
  struct Case {
    const char* what;
    const char* scene;
    int frame;
    skeltrack::UserId user;
    bool seeFront, inPose, occluded;
  } cases[] = {
      // "pass": user 2 holds Psi at 3.8 m while user 1 stands at 1.8 m in front of its right arm.
      {"right arm behind a nearer person", "pass", 150, 2, true, true, true},
      {"the same without the depth in front", "pass", 150, 2, false, false, false},
      {"the passer-by, arms down", "pass", 150, 1, true, false, false},
      {"both arms seen", "standing", 40, 1, true, true, false},
      // "close": the left forearm is raised beyond the image's left border.
      {"an arm beyond the border", "close", 80, 1, true, true, true},
      {"arms half raised, nobody in front", "nopsi", 30, 1, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const skeltrack::PoseCheck r = psiIn(c.scene, c.frame, c.user, c.seeFront);
    EXPECT_EQ(r.inPose, c.inPose);
    EXPECT_EQ(r.occluded, c.occluded);
  }
}

TEST(SkeletonPose, APersonHoldingThePoseBehindAPasserByIsCalibratedWithIt) {
  // "pass" through the user stages: user 1 stands in front of the arm of the
  // person holding Psi from frame 116 and only crosses away after 196.
  skeleval::EvalOptions o;
  o.scene = "pass";
  o.trueLabels = false;
  o.frames = 196;
  skeleval::SkeletonEval eval(o);
  bool tracked = false;
  while (eval.step() && !tracked)
    for (const skeltrack::UserBlob& b : eval.users())
      if (eval.tracker().skeleton(b.id) && eval.matchedPerson(b.id) == 2) tracked = true;
  EXPECT_TRUE(tracked) << "not tracked while the arm is hidden";
  EXPECT_LE(eval.frame(), 116 + 30) << "tracked more than a second after the pose";
  // Tracked, still in the pose: the hidden right hand (OpenNI joint 15) is
  // up in the pose behind the passer-by, not hanging or on someone else, and
  // only inferred. A fallen arm is 500 mm off.
  double sum = 0;
  int count = 0, claimed = 0;
  while (eval.step()) {
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      skeltrack::Vec3 truth;
      if (!sk || eval.matchedPerson(b.id) != 2 || !eval.truthPosition(2, 15, &truth)) continue;
      sum += skeltrack::norm((*sk)[14].position - truth);
      ++count;
      claimed += (*sk)[14].positionConfidence > 0.5f;
    }
  }
  ASSERT_GT(count, 30);
  EXPECT_LT(sum / count, 150) << "the hidden arm left the pose";
  EXPECT_EQ(claimed, 0) << "the hidden hand was claimed as seen";
}

TEST(SkeletonPose, APersonHiddenByAPasserByIsHeldThenFittedAgain) {
  // "pass" through the user stages: the passer-by hides nearly all of user 2
  // (tracked since the pose) around frames 205-210, then walks on (the user
  // stages keep them by the raised forearm that still shows beside the
  // passer-by). While hidden the joints are not claimed as seen, but the
  // held pose is given as inferred in every frame, and is the person's pose
  // before the passer-by ate into them (not a fit slid onto the passer-by's
  // edge); afterwards the fit is on the person.
  skeleval::EvalOptions o;
  o.scene = "pass";
  o.trueLabels = false;
  o.frames = 260;
  skeleval::SkeletonEval eval(o);
  constexpr int kMainJoints[15] = {1, 2, 3, 6, 7, 9, 12, 13, 15, 17, 18, 20, 21, 22, 24};
  double sum = 0, heldSum = 0;
  int count = 0, heldCount = 0, heldFrames = 0, droppedFrames = 0, claimedFrames = 0;
  while (eval.step()) {
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      if (!sk || eval.matchedPerson(b.id) != 2) continue;
      if (eval.frame() >= 195 && eval.frame() < 225) {
        const bool held = std::all_of(sk->begin(), sk->end(), [](const skeltrack::JointEstimate& j) {
          return j.positionConfidence <= 0.5f;
        });
        heldFrames += held;
        const bool dropped = std::none_of(sk->begin(), sk->end(), [](const skeltrack::JointEstimate& j) {
          return j.positionConfidence > 0;
        });
        droppedFrames += dropped;
        claimedFrames += !dropped;
        for (int j : kMainJoints) {
          skeltrack::Vec3 truth;
          if (!held || dropped || !eval.truthPosition(2, j, &truth)) continue;
          heldSum += skeltrack::norm((*sk)[size_t(j - 1)].position - truth);
          ++heldCount;
        }
      }
      if (eval.frame() < 225) continue;  // a few frames to find the person again
      for (int j : kMainJoints) {
        skeltrack::Vec3 truth;
        if (!eval.truthPosition(2, j, &truth)) continue;
        sum += skeltrack::norm((*sk)[size_t(j - 1)].position - truth);
        ++count;
      }
    }
  }
  EXPECT_GE(heldFrames, 3) << "joints claimed as seen while the person was hidden";
  EXPECT_EQ(droppedFrames, 0) << "the held pose was dropped while the person showed";
  EXPECT_EQ(claimedFrames, 30) << "the person was lost while hidden";
  ASSERT_GT(heldCount, 0);
  EXPECT_LT(heldSum / heldCount, 80) << "the held pose slid off the person";
  ASSERT_GT(count, 15 * 30) << "not tracked after the passer-by";
  EXPECT_LT(sum / count, 100) << "the fit did not find the person again";
}

TEST(SkeletonEvents, WithoutThePoseAPersonWithHandsBeyondTheViewIsCalibratedWithinTwoSeconds) {
  // "close": a 1.90 m person comes in at 2.3 m and raises the hands out of the
  // top and the left of the view from frame 36 to 120; the head stays in view.
  skeleval::EvalOptions o;
  o.scene = "close";
  o.needPose = false;
  o.trueLabels = false;
  o.frames = 61;
  skeleval::SkeletonEval eval(o);
  runCollecting(eval, 1, 0);
  ASSERT_FALSE(eval.calibrations().empty()) << "not calibrated within two seconds";
  const skeleval::PersonDims& d = eval.calibrations().front();
  EXPECT_NEAR(d.calibrated.height, d.trueHeight, 0.03f * d.trueHeight);
}

TEST(SkeletonCalibration, FailsWithTheReason) {
  struct Case {
    const char* scene;
    bool inPoseMode;
    int requestFrame;
    CalibrationStatus expected;
  } cases[] = {
      {"nopsi", true, 10, CalibrationStatus::Pose},       // swings the arms, never Psi
      {"two", false, 131, CalibrationStatus::SideFov},   // user 1 partly out of the view on the left (from 129 on)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.answerEvents = false;
    o.frames = c.requestFrame + 30;
    skeleval::SkeletonEval eval(o);
    CalibrationStatus status = CalibrationStatus::Ok;
    bool ended = false;
    while (!ended && eval.step()) {
      if (eval.frame() == c.requestFrame) {
        if (c.inPoseMode) eval.tracker().startPoseDetection(1);
        eval.tracker().requestCalibration(1, true);
      }
      for (const BodyEvent& e : eval.lastEvents())
        if (e.user == 1 && e.kind == BodyEvent::CalibrationEnd) {
          status = e.calibrationStatus;
          ended = true;
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(status, c.expected);
    EXPECT_FALSE(eval.tracker().isCalibrated(1));
  }
}

TEST(SkeletonCalibration, SavedDataSkipsCalibrationAndBadDataIsRefused) {
  skeleval::EvalOptions o;
  o.scene = "standing";
  o.frames = 80;
  skeleval::SkeletonEval eval(o);
  runCollecting(eval, 1, 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(eval.tracker().saveCalibration(1, &bytes));
  skeltrack::BodyTracker& t = eval.tracker();
  t.reset(1);
  EXPECT_FALSE(t.isCalibrated(1));
  EXPECT_EQ(t.skeleton(1), nullptr);

  std::vector<std::vector<uint8_t>> bad = {{}, bytes, bytes, bytes};
  bad[1].pop_back();           // truncated
  bad[2][0] ^= 0xff;           // not our tag
  for (int i = 8; i < 12; ++i) bad[3][i] = 0xff;  // a NaN length
  for (const auto& b : bad) EXPECT_FALSE(t.loadCalibration(1, b.data(), b.size()));
  EXPECT_FALSE(t.isCalibrated(1));

  ASSERT_TRUE(t.loadCalibration(1, bytes.data(), bytes.size()));
  EXPECT_TRUE(t.isCalibrated(1));
  t.startTracking(1);
  ASSERT_TRUE(eval.step());
  EXPECT_NE(t.skeleton(1), nullptr);
}

TEST(SkeletonCalibration, BodyDimensionsFollowThePerson) {
  // A taller and a shorter, slimmer person, each calibrated in the pose, one
  // at 3.6 m, and one seen by a sensor 2.1 m up pitched 16 degrees down,
  // calibrated without the pose: the lengths the fit relies on come out
  // close to the person's own.
  struct Case {
    const char* scene;
    float heightMm;
    bool needPose;
  } cases[] = {{"moves", 1780, true}, {"near", 1650, true}, {"distant", 1720, true}, {"pitched", 1840, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.needPose = c.needPose;
    o.frames = 150;
    skeleval::SkeletonEval eval(o);
    while (eval.calibrations().empty() && eval.step()) {
    }
    ASSERT_FALSE(eval.calibrations().empty());
    const skeleval::PersonDims& d = eval.calibrations().front();
    ASSERT_EQ(d.trueHeight, c.heightMm);
    const skeltrack::BodyDims& got = d.calibrated;
    EXPECT_NEAR(got.height, d.trueHeight, 0.015f * d.trueHeight);
    const struct {
      const char* name;
      float calibrated, truth, share;
    } lengths[] = {
        {"upper arm", got.upperArm, d.upperArm, 0.06f}, {"forearm", got.forearm, d.forearm, 0.06f},
        {"thigh", got.thigh, d.thigh, 0.03f},            {"shin", got.shin, d.shin, 0.03f},
        {"shoulders", got.shoulderHalfWidth, d.shoulderHalfWidth, 0.05f},
        {"spine", got.spine, d.spine, 0.03f},
    };
    for (const auto& l : lengths) EXPECT_NEAR(l.calibrated, l.truth, l.share * l.truth) << l.name;
  }
}

TEST(SkeletonCalibration, WithoutThePoseTheTrunkIsMeasuredBetweenTheHangingArms) {
  // "perched": a heavy person in a coat and a slim one, calibrated without
  // the pose with their arms hanging beside the trunk. The band across the
  // chest then holds the arms too; the trunk's girth must still follow the
  // build (an average trunk for both was the fault).
  skeleval::EvalOptions o;
  o.scene = "perched";
  o.needPose = false;
  o.frames = 200;
  skeleval::SkeletonEval eval(o);
  while (eval.calibrations().size() < 2 && eval.step()) {
  }
  ASSERT_EQ(eval.calibrations().size(), 2u);
  for (const skeleval::PersonDims& d : eval.calibrations()) {
    const float average = skeltrack::dimsFromHeight(d.calibrated.height).chestHalfWidth;
    const float share = d.calibrated.chestHalfWidth / average;
    if (d.person == 1) EXPECT_GT(share, 1.2f) << "heavy, in a coat";
    else EXPECT_LT(share, 0.9f) << "slim";
  }
}

TEST(SkeletonCalibration, InThePoseTheTrunksDepthFollowsItsWidth) {
  // "perched", in the pose: a heavy person in a coat and a slim one. The
  // camera sees only the trunk's front, and its joints lie a trunk's depth
  // behind it: a heavy trunk given little more than an average depth had its
  // joints 20 to 40 mm in front of the body, a slim one 5 to 10 mm behind.
  skeleval::EvalOptions o;
  o.scene = "perched";
  o.frames = 200;
  skeleval::SkeletonEval eval(o);
  while (eval.calibrations().size() < 2 && eval.step()) {
  }
  ASSERT_EQ(eval.calibrations().size(), 2u);
  for (const skeleval::PersonDims& d : eval.calibrations()) {
    const float share = d.calibrated.torsoRadius / skeltrack::dimsFromHeight(d.calibrated.height).torsoRadius;
    if (d.person == 1) EXPECT_GT(share, 1.2f) << "heavy, in a coat";
    else EXPECT_LT(share, 0.87f) << "slim";
  }
}

TEST(SkeletonCalibration, WithoutThePoseSomeoneStillWalkingInIsMeasuredAtFullHeight) {
  // Calibrated two seconds after entering, while still walking in: the head
  // rises and falls by a few centimetres a step, and the frames last seen
  // read the height 20 to 30 mm short (the legs, spine and arms follow it).
  struct Case {
    const char* scene;
    int person;
  } cases[] = {{"moves", 1}, {"six", 1}, {"six", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " person " + std::to_string(c.person));
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.needPose = false;
    o.trueLabels = false;
    o.frames = 250;
    skeleval::SkeletonEval eval(o);
    const skeleval::PersonDims* d = nullptr;
    while (!d && eval.step())
      for (const skeleval::PersonDims& p : eval.calibrations())
        if (p.person == c.person) d = &p;
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->calibrated.height, d->trueHeight, 0.01f * d->trueHeight);
  }
}

TEST(SkeletonCalibration, WithoutThePoseSomeoneCalibratedWalkingInIsMeasuredAgainStandingStill) {
  // "six": person 1 (1.88 m, heavy, in a coat) is calibrated at the deadline
  // while walking to their place: the coat swinging off the stepping legs
  // read as 100 mm of cloth over the thighs, and the model stayed 60 mm low
  // with the knees 100 mm off for the rest of the take. Measured again once
  // they stand still, they are fitted as well as after the pose.
  skeleval::EvalOptions o;
  o.scene = "six";
  o.needPose = false;
  o.trueLabels = false;
  o.frames = 400;
  o.maxUsers = 3;  // the back row
  skeleval::SkeletonEval eval(o);
  double sum = 0;
  int count = 0;
  while (eval.step()) {
    if (eval.frame() < 300) continue;
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      if (!sk || eval.matchedPerson(b.id) != 1) continue;
      for (int j : skeleval::kMainJoints) {
        skeltrack::Vec3 t;
        if (!eval.truthPosition(1, j, &t)) continue;
        const skeltrack::Vec3 p = (*sk)[size_t(j - 1)].position;
        sum += std::sqrt(double(p.x - t.x) * (p.x - t.x) + double(p.y - t.y) * (p.y - t.y) +
                         double(p.z - t.z) * (p.z - t.z));
        ++count;
      }
    }
  }
  ASSERT_GT(count, 15 * 90);
  EXPECT_LT(sum / count, 40);
}

TEST(SkeletonUsers, SixPeopleAreCalibratedAndTrackedAtOnce) {
  // "six": the back row holds Psi from 90, the front row from 230 and 314
  // (labels from the simulated world, so the skeleton stages alone are judged).
  skeleval::EvalOptions o;
  o.scene = "six";
  o.frames = 400;
  skeleval::SkeletonEval eval(o);
  eval.runAll();
  std::set<int> tracked;
  for (const skeltrack::UserBlob& b : eval.users())
    if (eval.tracker().skeleton(b.id) && eval.tracker().isCalibrated(b.id)) tracked.insert(eval.matchedPerson(b.id));
  EXPECT_EQ(tracked, (std::set<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(eval.figures().identitySwaps, 0);
}

TEST(SkeletonUsers, NeighboursSideBySideInThePoseAreEachTrackedWithTheirOwnArms) {
  // Four people 0.8 m apart in Psi: each forearm rises beside a neighbour's,
  // beyond its elbow and at the same depth. Labels from the middleware's own
  // user stages, which have to give every person their own arms for the pose
  // to be seen, the calibration to measure and the hands to be fitted.
  struct Case {
    const char* scene;
    bool needPose;
    int frames;
    double handsMm;  // a hand fitted to the neighbour's forearm is 150 mm or more off
  };
  const Case cases[] = {
      {"four", true, 150, 60},   // in the pose from the first frame
      {"four", false, 150, 60},  // the same, calibrated without asking for the pose
      {"row", true, 215, 60},    // walk in with the arms down, raise them together at 150
      {"row", false, 240, 60},   // the same, already tracked when the arms rise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + (c.needPose ? "" : " without the pose"));
    skeleval::EvalOptions o;
    o.scene = c.scene;
    o.needPose = c.needPose;
    o.trueLabels = false;
    o.frames = c.frames;
    skeleval::SkeletonEval eval(o);
    eval.runAll();
    std::set<int> tracked;
    for (const skeltrack::UserBlob& b : eval.users())
      if (eval.tracker().skeleton(b.id) && eval.tracker().isCalibrated(b.id)) tracked.insert(eval.matchedPerson(b.id));
    EXPECT_EQ(tracked, (std::set<int>{1, 2, 3, 4}));
    const skeleval::SkeletonFigures& f = eval.figures();
    EXPECT_EQ(f.identitySwaps, 0);
    EXPECT_LT(f.hands.meanMm(), c.handsMm);
  }
}

TEST(SkeletonAccuracy, HeldOutTakeWithTheUserStages) {
  // The first 12 s of the demo: walking in, the pose, waving, stepping,
  // turning, arms forward, a second person entering. Labels from the
  // middleware's own user stages. The bound is loose on purpose: it catches a
  // broken fit, not a few millimetres.
  skeleval::EvalOptions o;
  o.scene = "demo";
  o.trueLabels = false;
  o.frames = 360;
  skeleval::SkeletonEval eval(o);
  eval.runAll();
  const skeleval::SkeletonFigures& f = eval.figures();
  ASSERT_GT(f.main15.count, 1000);
  EXPECT_LT(f.main15.meanMm(), 80);
  EXPECT_GT(f.main15.within100Share(), 0.8);
  EXPECT_GT(double(f.trackedFrames) / f.trackableFrames, 0.9);
  EXPECT_EQ(f.identitySwaps, 0);
}

}  // namespace

namespace {

TEST(SkeletonConfidence, JointsOutOfViewAreNotClaimedAsSeen) {
  // In "two", user 1 walks out of the view on the left (120-150): arm, shoulder
  // and hip leave the image one after the other.
  skeleval::EvalOptions o;
  o.scene = "two";
  o.frames = 150;
  skeleval::SkeletonEval eval(o);
  skeltrack::Camera camera;
  int outside = 0, claimed = 0, lowered = 0;
  while (eval.step()) {
    const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(1);
    if (!sk || eval.frame() < 110) continue;
    for (int j = 1; j <= skeltrack::kJointCount; ++j) {
      skeltrack::Vec3 truth;
      if (!eval.truthPosition(1, j, &truth)) continue;
      float px, py;
      camera.toImage(truth, &px, &py);
      if (px >= -5 && px < camera.width + 5 && py >= -5 && py < camera.height + 5) continue;
      ++outside;
      const skeltrack::JointEstimate& e = (*sk)[j - 1];
      claimed += e.positionConfidence == 1.0f;
      lowered += e.positionConfidence < 1.0f && e.orientationConfidence == 0.0f;
    }
  }
  ASSERT_GT(outside, 20) << "the take should show joints leaving the view";
  EXPECT_LE(claimed, outside / 10);
  EXPECT_GE(lowered, outside * 9 / 10);
}


TEST(SkeletonConfidence, LegsBelowTheViewAreInferredUnderThePerson) {
  // "high": person 1 (in a skirt) stands 1.9 m from a sensor 2.1 m up, the
  // legs below the knee out of view, and bends (165-245). The knees and feet
  // there are not claimed as seen, and hang under the person rather than
  // folding forward onto the skirt's hem.
  skeleval::EvalOptions o;
  o.scene = "high";
  o.frames = 245;
  skeleval::SkeletonEval eval(o);
  skeltrack::Camera camera;
  int below = 0, claimed = 0;
  double errorSum = 0;
  while (eval.step()) {
    const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(1);
    if (!sk || eval.frame() < 165) continue;
    for (int j : {18, 19, 20, 22, 23, 24}) {  // knees, ankles, feet
      skeltrack::Vec3 truth;
      if (!eval.truthPosition(1, j, &truth)) continue;
      float px, py;
      camera.toImage(truth, &px, &py);
      if (py < camera.height) continue;
      ++below;
      const skeltrack::JointEstimate& e = (*sk)[j - 1];
      claimed += e.positionConfidence == 1.0f;
      errorSum += skeltrack::norm(e.position - truth);
    }
  }
  ASSERT_GT(below, 200) << "the take should show the legs below the view";
  EXPECT_EQ(claimed, 0);
  EXPECT_LT(errorSum / below, 80) << "mm, mean over the knees and feet below the view";
}
}  // namespace

namespace {

TEST(SkeletonConfidence, APersonLeavingAndComingBackIsNotDraggedOntoTheSliverLeft) {
  // "exits" through the user stages: person 1 walks out of the left side and
  // back (about 150-240), then out of the right side and back (about
  // 260-420); person 2 stands about half beyond the right side (about
  // 560-680). Every joint the tracker claims (confidence above 0) is scored
  // against the truth: a body dragged onto the last sliver in view, or fitted
  // on from the pose it left with, is hundreds of millimetres off for a dozen
  // frames or more each time. Someone standing half out of view is fitted
  // (joints seen), not carried along as if leaving (inferred at most); the
  // half beyond the border (person 2's right side) stays where the trunk
  // puts it, not folded onto the half in view, and is never claimed as seen.
  skeleval::EvalOptions o;
  o.scene = "exits";
  o.trueLabels = false;
  o.frames = 690;
  skeleval::SkeletonEval eval(o);
  skeleval::ErrorStats leaving, staying;  // claimed joints of person 1 leaving, of person 2 staying
  skeleval::ErrorStats halfIn, halfOut;   // person 2 standing still half out: every joint, by side
  int trackedAfterReturn = 0, stayingFrames = 0, stayingSeen = 0, halfOutClaimed = 0;
  // OpenNI ids: right shoulder, elbow, hand, hip, knee, foot; head, neck,
  // torso and the left ones.
  const int kBeyond[] = {12, 13, 15, 21, 22, 24}, kInView[] = {1, 2, 3, 6, 7, 9, 17, 18, 20};
  while (eval.step()) {
    const int64_t f = eval.frame();
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      const int person = eval.matchedPerson(b.id);
      if (!sk) continue;
      // Standing still, before and after the right arm waves beyond the border.
      if (person == 2 && ((f >= 555 && f < 600) || (f >= 645 && f < 660))) {
        auto err = [&](int j) {
          skeltrack::Vec3 truth;
          if (!eval.truthPosition(person, j, &truth)) return -1.0f;
          const skeltrack::Vec3 d = (*sk)[j - 1].position - truth;
          return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        };
        for (int j : kInView)
          if (err(j) >= 0) halfIn.add(err(j));
        for (int j : kBeyond) {
          if (err(j) >= 0) halfOut.add(err(j));
          halfOutClaimed += (*sk)[j - 1].positionConfidence == 1.0f;
        }
      }
      skeleval::ErrorStats* scored = person == 1 && f >= 140 && f < 440   ? &leaving
                                     : person == 2 && f >= 560 && f < 680 ? &staying
                                                                          : nullptr;
      if (!scored) continue;
      bool any = false, seen = false;
      for (int j = 1; j <= skeltrack::kJointCount; ++j) {
        const skeltrack::JointEstimate& e = (*sk)[j - 1];
        skeltrack::Vec3 truth;
        if (e.positionConfidence == 0 || !eval.truthPosition(person, j, &truth)) continue;
        any = true;
        seen |= e.positionConfidence == 1.0f;
        const skeltrack::Vec3 d = e.position - truth;
        scored->add(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
      }
      trackedAfterReturn += any && person == 1 && f >= 400;
      if (scored == &staying) {
        ++stayingFrames;
        stayingSeen += seen;
      }
    }
  }
  ASSERT_GT(leaving.count, 2000);
  EXPECT_LT(leaving.meanMm(), 60);
  EXPECT_GT(leaving.within100Share(), 0.9);
  EXPECT_GE(trackedAfterReturn, 30) << "tracked again once back in view";
  ASSERT_GT(stayingFrames, 100);
  EXPECT_GE(stayingSeen, stayingFrames * 9 / 10) << "fitted while standing half out of view";
  ASSERT_GT(halfOut.count, 300);
  EXPECT_LT(halfIn.meanMm(), 55);
  EXPECT_GT(halfIn.within100Share(), 0.9);
  EXPECT_LT(halfOut.meanMm(), 170) << "the half beyond the border folded into the view";
  // The leg beyond it hangs under its hip, not folded onto the coat in view.
  EXPECT_GT(halfOut.within100Share(), 0.5);
  EXPECT_EQ(halfOutClaimed, 0);
}

}  // namespace

TEST(SkeletonConfidence, AnArmWhollyBeyondASideHangsWhileThePersonStandsThere) {
  // "sidle" through the user stages: person 2 walks sideways until a third of
  // the body is beyond the right side (about 290), then reaches forward,
  // waves, turns and bends; person 1 stands a third beyond the left side
  // (from about 175). Nothing of the outer arm is in view, and in the frames
  // below it hangs at the side. Left as it was when it crossed the border
  // (dragged onto the trunk's edge on the way out, or raised in a wave) the
  // hand stays 150-300 mm off for as long as the person stands there.
  skeleval::EvalOptions o;
  o.scene = "sidle";
  o.trueLabels = false;
  o.frames = 600;
  skeleval::SkeletonEval eval(o);
  struct Window { int person; int64_t from, to; int elbow, hand; };  // frames [from, to); OpenNI joint ids
  const Window windows[] = {{2, 300, 312, 13, 15}, {2, 400, 456, 13, 15}, {2, 548, 590, 13, 15},
                            {1, 246, 254, 7, 9},   {1, 306, 338, 7, 9}};
  skeleval::ErrorStats arm;
  while (eval.step()) {
    const int64_t f = eval.frame();
    for (const skeltrack::UserBlob& b : eval.users()) {
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      const int person = eval.matchedPerson(b.id);
      if (!sk) continue;
      for (const Window& w : windows) {
        if (w.person != person || f < w.from || f >= w.to) continue;
        for (int j : {w.elbow, w.hand}) {
          skeltrack::Vec3 truth;
          if (eval.truthPosition(person, j, &truth)) arm.add(skeltrack::norm((*sk)[j - 1].position - truth));
        }
      }
    }
  }
  ASSERT_GT(arm.count, 250);
  EXPECT_LT(arm.meanMm(), 60) << "the arm beyond the border is left raised or folded";
}

TEST(SkeletonConfidence, APersonSteppingBackInThroughASideIsTrackedAgainWithTheLegsUncrossed) {
  // "exits" through the user stages: person 1 comes back through the left
  // side (about 219) and the right side (about 381), person 2 through the
  // right side (about 468), each walking in. Once the head is in view the fit
  // starts again on the part in view (not only at half the body), with the
  // legs beyond the border hanging straight under the trunk rather than
  // pulled onto the leg in view (crossed, they stay so while the person
  // stands half out of view).
  skeleval::EvalOptions o;
  o.scene = "exits";
  o.trueLabels = false;
  o.frames = 560;
  skeleval::SkeletonEval eval(o);
  constexpr int kLegs[] = {18, 20, 22, 24};  // knees and feet
  constexpr int64_t kLegFrames = 30;          // legs scored this long after tracking resumes
  struct Return { int64_t back = -1, tracked = -1; };
  std::map<int, int64_t> lastSeen;  // person -> last frame present
  std::map<int, Return> current;    // person -> the return under way
  std::vector<int64_t> delays;      // frames from back in view to tracked, per return
  skeleval::ErrorStats legs;
  while (eval.step()) {
    const int64_t f = eval.frame();
    for (const skeltrack::UserBlob& b : eval.users()) {
      const int person = eval.matchedPerson(b.id);
      if (!person) continue;
      if (lastSeen.count(person) && f - lastSeen[person] > 5) current[person] = Return{f, -1};
      lastSeen[person] = f;
      auto r = current.find(person);
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(b.id);
      if (r == current.end() || !sk) continue;
      if (std::none_of(sk->begin(), sk->end(), [](const auto& j) { return j.positionConfidence > 0; })) continue;
      if (r->second.tracked < 0) {
        r->second.tracked = f;
        delays.push_back(f - r->second.back);
      }
      if (f - r->second.tracked >= kLegFrames) continue;
      for (int j : kLegs) {
        skeltrack::Vec3 truth;
        if (eval.truthPosition(person, j, &truth)) legs.add(skeltrack::norm((*sk)[j - 1].position - truth));
      }
    }
  }
  ASSERT_EQ(delays.size(), 3u) << "a return was not tracked again";
  for (int64_t d : delays) EXPECT_LE(d, 3) << "tracked again more than 0.1 s after the user is back in view";
  ASSERT_GT(legs.count, 300);
  EXPECT_LT(legs.meanMm(), 60) << "legs crossed or folded after the return";
  EXPECT_GT(legs.within100Share(), 0.8);
}

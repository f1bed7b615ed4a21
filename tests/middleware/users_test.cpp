// The whole user pipeline (UserTracker) on depth frames: label maps of the
// simulated camera against its ground truth on frames with known answers;
// the event sequence of someone who comes, goes, comes back and is lost;
// the floor and the users under a tilted sensor; two people who touch keep
// their ids; someone walking in front of another neither splits nor takes
// them; a chair stays background.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "middleware/users.h"
#include "simsensor/scene.h"
#include "synthetic_room.h"

namespace {

using skeltrack::UserEvent;

constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kFrameUs = 33333;

skeltrack::DepthFrame frameOf(const synthetic::Room& room, const std::vector<uint16_t>& depth, int index) {
  skeltrack::DepthFrame f;
  f.depth = depth.data();
  f.camera = room.camera;
  f.frameId = uint32_t(index + 1);
  f.timestampUs = uint64_t(index) * kFrameUs;
  return f;
}

// Frame `index` of a simulated scene as the user stages take it.
skeltrack::DepthFrame sceneFrame(const simsensor::World& w, int index) {
  skeltrack::DepthFrame f;
  f.depth = w.depthMap();
  f.camera.mirrored = false;
  f.frameId = uint32_t(index + 1);
  f.timestampUs = uint64_t(index) * kFrameUs;
  return f;
}

// Label maps of the simulated camera: after running from frame 0, every
// person on the chosen frame is labelled by one user with this IoU at least.
TEST(UserTracker, LabelMapsMatchTheSimulatedCamera) {
  struct Case { const char* scene; int frame; double minIou; };
  // Tuning scenes only (figures on the held-out ones are in the README). In
  // "four" neighbours touch hand to hand, so a boundary costs a forearm.
  for (const Case c : {Case{"standing", 60, 0.97}, Case{"two", 100, 0.97}, Case{"four", 60, 0.7}}) {
    SCOPED_TRACE(testing::Message() << c.scene << " frame " << c.frame);
    simsensor::WorldConfig config;
    config.scene = c.scene;
    simsensor::GroundTruth truth(config, true);
    skeltrack::UserTracker tracker;
    std::vector<UserEvent> events;
    std::vector<uint16_t> truthLabels;
    for (int f = 0; f <= c.frame; ++f) {
      const simsensor::World& w = truth.at(f);
      events.clear();
      tracker.update(sceneFrame(w, f), &events);
      if (f == c.frame) truthLabels.assign(w.labelMap(), w.labelMap() + 640 * 480);
    }
    const simsensor::World& w = truth.at(c.frame);
    ASSERT_FALSE(w.users().empty());
    std::map<uint16_t, uint16_t> userOfPerson;
    for (const simsensor::UserState& u : w.users()) {
      const uint16_t user = synthetic::dominantUser(truthLabels, u.id, tracker.labels());
      ASSERT_NE(user, 0) << "person " << u.id << " not labelled";
      EXPECT_GE(synthetic::iou(truthLabels, u.id, tracker.labels(), user), c.minIou) << "person " << u.id;
      EXPECT_TRUE(userOfPerson.emplace(user, u.id).second) << "user " << user << " covers two people";
    }
    EXPECT_EQ(tracker.users().size(), w.users().size());
  }
}

// People walk in front of others who stand still: the one behind is cut in
// two or hidden for a moment, yet stays one user with one id, and the one in
// front never takes that id. Every frame each tracker user must lie mostly on
// the person it first labelled, and each person seen whole enough must carry
// that one user.
TEST(UserTracker, SomeoneWalkingInFrontNeitherSplitsNorTakesThePersonBehind) {
  struct Case { const char* scene; int frames; const char* what; };
  for (const Case c : {Case{"six", 330, "the front row walks in across the back row"},
                       Case{"pass", 300, "a passer-by crosses in front of someone holding the pose"}}) {
    SCOPED_TRACE(c.what);
    simsensor::WorldConfig config;
    config.scene = c.scene;
    simsensor::GroundTruth truth(config, true);
    skeltrack::UserTracker tracker;
    std::vector<UserEvent> events;
    std::vector<uint16_t> truthLabels;
    std::map<uint16_t, uint16_t> personOfUser, userOfPerson;
    std::set<uint16_t> seenWhole;
    constexpr long kWholeEnough = 3000;  // pixels of a person in view; fewer is a sliver
    for (int f = 0; f < c.frames; ++f) {
      const simsensor::World& w = truth.at(f);
      events.clear();
      tracker.update(sceneFrame(w, f), &events);
      truthLabels.assign(w.labelMap(), w.labelMap() + 640 * 480);
      // Each user's majority person.
      std::map<uint16_t, std::map<uint16_t, long>> overlap;
      for (size_t i = 0; i < truthLabels.size(); ++i)
        if (tracker.labels()[i]) ++overlap[tracker.labels()[i]][truthLabels[i]];
      for (const auto& [user, persons] : overlap) {
        uint16_t person = 0;
        long best = 0, all = 0;
        for (const auto& [p, n] : persons) {
          all += n;
          if (p && n > best) best = n, person = p;
        }
        if (best * 2 < all) continue;  // mostly scene: not judged here
        auto first = personOfUser.emplace(user, person).first;
        ASSERT_EQ(first->second, person) << "user " << user << " moved to another person at frame " << f;
      }
      for (const simsensor::UserState& u : w.users()) {
        if (std::count(truthLabels.begin(), truthLabels.end(), u.id) < kWholeEnough) continue;
        seenWhole.insert(u.id);
        const uint16_t user = synthetic::dominantUser(truthLabels, u.id, tracker.labels());
        if (!user) continue;  // not yet labelled (entering)
        auto first = userOfPerson.emplace(u.id, user).first;
        ASSERT_EQ(first->second, user) << "person " << u.id << " labelled by another user at frame " << f;
      }
    }
    EXPECT_EQ(userOfPerson.size(), seenWhole.size()) << "someone seen whole was never labelled";
    EXPECT_EQ(personOfUser.size(), userOfPerson.size()) << "a person became two users";
  }
}

// Someone walks in from the left, leaves to the right, comes back, and leaves
// for longer than the time-out: NewUser, Exit, ReEnter, Exit, LostUser, all one id.
TEST(UserTracker, EventsOfSomeoneWhoComesGoesAndIsLost) {
  synthetic::Room room;
  skeltrack::UserTrackerConfig config;
  config.lostTimeoutS = 1.5;
  skeltrack::UserTracker tracker(config);
  std::vector<uint16_t> depth, truth;
  std::vector<UserEvent> all, events;
  std::vector<int> frameOfEvent;
  // x (mm) per frame; beyond about ±1800 the person is out of view at z = 2800.
  auto xAt = [](int f) -> float {
    if (f < 60) return -2400 + f * 40.0f;          // walk in to x = 0
    if (f < 90) return 0;
    if (f < 130) return (f - 90) * 60.0f;          // out to the right (x = 2400) by frame ~120
    if (f < 140) return 2400;                      // about 0.7 s out of view
    if (f < 160) return 2400 - (f - 140) * 60.0f;  // back in to x = 1200
    if (f < 180) return 1200 + (f - 160) * 60.0f;  // out again by frame ~170
    return 2400;
  };
  for (int f = 0; f < 240; ++f) {
    room.boxes = {synthetic::person(xAt(f), 2800, 1)};
    room.render(&depth, &truth);
    events.clear();
    tracker.update(frameOf(room, depth, f), &events);
    for (const UserEvent& e : events) all.push_back(e), frameOfEvent.push_back(f);
  }
  const std::vector<UserEvent::Kind> expected = {UserEvent::NewUser, UserEvent::Exit, UserEvent::ReEnter,
                                                 UserEvent::Exit, UserEvent::LostUser};
  ASSERT_EQ(all.size(), expected.size());
  for (size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].kind, expected[k]) << "event " << k;
    EXPECT_EQ(all[k].user, 1);
  }
  // Labelled while still entering; lost a time-out after the last sighting (frame ~170).
  EXPECT_LT(frameOfEvent[0], 20);
  EXPECT_NEAR(frameOfEvent[4], 170 + 45, 8);
  EXPECT_TRUE(tracker.knownUsers().empty());
}

TEST(UserTracker, TiltedSensorFindsFloorAndUsers) {
  synthetic::Room room;
  room.tiltRad = float(10 * kPi / 180);
  room.heightMm = 1400;
  room.wallZMm = 5000;
  std::vector<uint16_t> depth, truth;
  skeltrack::UserTracker tracker;
  std::vector<UserEvent> events;
  for (int f = 0; f < 30; ++f) {
    room.boxes = {synthetic::person(-700 + f * 10.0f, 3000, 1), synthetic::person(900, 2400, 2, 1600)};
    room.render(&depth, &truth);
    tracker.update(frameOf(room, depth, f), &events);
  }
  const skeltrack::Plane expected = room.floorPlane(), found = tracker.floor();
  ASSERT_TRUE(found.valid);
  EXPECT_NEAR(found.normal.z, expected.normal.z, 0.02);
  EXPECT_NEAR(found.offset, expected.offset, 30);
  ASSERT_EQ(tracker.users().size(), 2u);
  for (uint16_t person : {1, 2}) {
    const uint16_t user = synthetic::dominantUser(truth, person, tracker.labels());
    EXPECT_GT(synthetic::iou(truth, person, tracker.labels(), user), 0.95) << "person " << person;
  }
}

// Two people walk towards each other, stand shoulder to shoulder for a
// second, and walk apart: each keeps the id they came with.
TEST(UserTracker, TouchingPeopleKeepTheirIds) {
  synthetic::Room room;
  std::vector<uint16_t> depth, truth;
  skeltrack::UserTracker tracker;
  std::vector<UserEvent> events;
  uint16_t first[3] = {0, 0, 0};
  for (int f = 0; f < 150; ++f) {
    // Apart (gap 800 mm) -> touching from frame 40 to 80 -> apart again.
    const float gap = f < 40 ? 800 - f * 20.0f : f < 80 ? 0 : (f - 80) * 20.0f;
    room.boxes = {synthetic::person(-225 - gap / 2, 2700, 1), synthetic::person(225 + gap / 2, 2700, 2, 1650)};
    room.render(&depth, &truth);
    events.clear();
    tracker.update(frameOf(room, depth, f), &events);
    for (uint16_t person : {1, 2}) {
      const uint16_t user = synthetic::dominantUser(truth, person, tracker.labels());
      if (f == 5) first[person] = user;
      if (f < 5) continue;
      ASSERT_EQ(user, first[person]) << "person " << person << " at frame " << f;
      EXPECT_GT(synthetic::iou(truth, person, tracker.labels(), user), 0.9) << "person " << person << " at frame " << f;
    }
  }
  EXPECT_NE(first[1], 0);
  EXPECT_NE(first[2], 0);
  EXPECT_NE(first[1], first[2]);
}

// One person walks past in front of another, hiding them completely for a
// moment: both keep their ids, and the hidden one raises no events.
TEST(UserTracker, BriefOcclusionKeepsTheIds) {
  synthetic::Room room;
  std::vector<uint16_t> depth, truth;
  skeltrack::UserTracker tracker;
  std::vector<UserEvent> events;
  uint16_t first[3] = {0, 0, 0};
  int hiddenFrames = 0;
  for (int f = 0; f < 80; ++f) {
    const float x = -900 + f * 30.0f;  // 0.9 m/s, in front from about frame 15 to 45
    room.boxes = {synthetic::person(x, 2000, 1, 1800), synthetic::person(0, 3300, 2, 1650)};
    room.render(&depth, &truth);
    events.clear();
    tracker.update(frameOf(room, depth, f), &events);
    if (f > 10)
      for (const UserEvent& e : events) ADD_FAILURE() << "event " << e.kind << " for user " << e.user << " at frame " << f;
    long visible[3] = {0, 0, 0};
    for (uint16_t t : truth) ++visible[t <= 2 ? t : 0];
    if (visible[2] == 0) ++hiddenFrames;
    for (uint16_t person : {1, 2}) {
      const uint16_t user = synthetic::dominantUser(truth, person, tracker.labels());
      if (f == 5) first[person] = user;
      if (f < 5 || visible[person] < 3000) continue;  // slivers (hidden, leaving) are not scored
      ASSERT_EQ(user, first[person]) << "person " << person << " at frame " << f;
    }
  }
  EXPECT_GT(hiddenFrames, 2);
  EXPECT_NE(first[1], first[2]);
}

// A chair that stands there from the start, and one carried in later and
// left near a person: neither is ever a user or part of one.
TEST(UserTracker, ChairStaysBackground) {
  synthetic::Room room;
  std::vector<uint16_t> depth, truth;
  skeltrack::UserTracker tracker;
  std::vector<UserEvent> events;
  std::vector<synthetic::Box> chair = {{-1200, -750, 0, 450, 2400, 2850, 7}, {-1200, -750, 450, 950, 2800, 2850, 7}};
  std::vector<synthetic::Box> moved = {{500, 950, 0, 450, 2500, 2950, 8}, {500, 950, 450, 950, 2900, 2950, 8}};
  for (int f = 0; f < 240; ++f) {
    room.boxes = chair;
    room.boxes.push_back(synthetic::person(f < 60 ? -2400 + f * 40.0f : 0, 2700, 1));
    if (f >= 100) room.boxes.insert(room.boxes.end(), moved.begin(), moved.end());
    room.render(&depth, &truth);
    events.clear();
    tracker.update(frameOf(room, depth, f), &events);
    for (const UserEvent& e : events)
      EXPECT_FALSE(e.kind == UserEvent::NewUser && e.user != 1) << "a new user at frame " << f;
    long chairLabelled = 0;
    for (size_t i = 0; i < truth.size(); ++i) chairLabelled += truth[i] >= 7 && tracker.labels()[i];
    EXPECT_LT(chairLabelled, 50) << "frame " << f;
  }
}

}  // namespace

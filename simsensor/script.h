// Internal to the scene library: the scene scripts (rooms and keyframed
// people). Only script.cpp, world.cpp and tests of the scripts include it.
#pragma once

#include <string>
#include <vector>

#include "body.h"
#include "scene.h"

namespace simsensor {

struct Keyframe {
  int frame;  // scene frame (within one loop)
  Pose pose;
};

struct Person {
  Figure figure;                 // height, build, clothing
  bool smooth = false;           // ease in and out of every keyframe (the first scenes move linearly)
  int enter = 0;                 // first frame present (within one loop)
  int exit = -1;                 // first frame absent again; -1 = stays
  int calibrationFailures = 0;   // scripted failed calibrations before success
  std::vector<Keyframe> keys;    // sorted by frame
};

struct SceneScript {
  Room room;
  int loopFrames = 0;  // 0 = hold the last frame forever
  std::vector<Person> people;
};

// Throws std::invalid_argument naming the scene when it is unknown.
SceneScript loadScene(const std::string& name);

// The pose of a person at a frame (between keyframes: linear, or eased when
// the person moves smoothly) and the walking cycle it implies.
Pose poseAt(const Person& person, int frame, Gait* gait);

// True when the pose is the calibration pose: both upper arms roughly
// horizontal, both forearms roughly vertical, arms in the frontal plane.
bool holdsPsi(const Pose& pose);

}  // namespace simsensor

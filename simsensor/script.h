// Internal to the scene library: the scripted people (keyframed poses) and the
// body model that turns a pose into 24 joints and the solid body the renderer
// draws. Only scene.cpp and world.cpp include it.
#pragma once

#include <string>
#include <vector>

#include "scene.h"

namespace simsensor {

// One keyframe of a person. Angles in degrees; arm values [0] = left, [1] = right.
struct Pose {
  float x = 0, z = 2500;             // mm, floor position under the pelvis
  float yaw = 0;                     // degrees; 0 faces the sensor, positive turns to the person's left
  float abduction[2] = {10, 10};     // 0 = arm hanging, 90 = horizontal to the side
  float elbow[2] = {10, 10};         // further bend in the same plane; 90 with abduction 90 = forearm up
  float forward[2] = {0, 0};         // arm raised forward, 90 = pointing forward
};

struct Keyframe {
  int frame;  // scene frame (within one loop)
  Pose pose;
};

struct Person {
  int enter = 0;                 // first frame present (within one loop)
  int exit = -1;                 // first frame absent again; -1 = stays
  int calibrationFailures = 0;   // scripted failed calibrations before success
  std::vector<Keyframe> keys;    // sorted by frame
};

struct SceneScript {
  int loopFrames = 0;  // 0 = hold the last frame forever
  std::vector<Person> people;
};

// Throws std::invalid_argument naming the scene when it is unknown.
SceneScript loadScene(const std::string& name);

// The pose of a person at a frame (linear between keyframes) and the distance
// walked so far (mm), which drives the leg swing.
Pose poseAt(const Person& person, int frame, float* walkedMm);

// True when the pose is the calibration pose: both upper arms roughly
// horizontal, both forearms roughly vertical, arms in the frontal plane.
bool holdsPsi(const Pose& pose);

// The 24 joints of a pose.
Skeleton skeletonOf(const Pose& pose, float walkedMm);

// The solid body: capsules between two joints (0-based indices) with a radius in mm.
struct Capsule {
  int a, b;
  float radius;
};
const std::vector<Capsule>& bodyCapsules();

}  // namespace simsensor

// Test support: reads a BVH file back (hierarchy, channels, motion) and
// rebuilds every joint's world position and rotation by forward kinematics,
// the way importers do. Knows only the file format, not how it was written.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace BvhFk {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][col]

struct Joint {
  std::string name;
  int parent = -1;
  Vec3 offset{};
  std::vector<std::string> channels;
  bool hasEndSite = false;
  Vec3 endSite{};
};

struct File {
  std::vector<Joint> joints;  // file order
  int frames = 0;
  double frameTime = 0;
  std::vector<std::vector<double>> motion;  // per frame, all channel values
};

// Parses `text`; false with `error` set when it is not a BVH file.
bool parse(const std::string& text, File& file, std::string& error);

struct Pose {
  std::vector<Vec3> position;  // per joint, file units
  std::vector<Mat3> rotation;  // per joint, world
};
Pose forwardKinematics(const File& file, int frame);

}  // namespace BvhFk

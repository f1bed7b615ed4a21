/*
 * Reads BVH text into a flat joint list plus one row of channel values per frame, then turns a row
 * into world transforms. The parser appends joints as they are declared, so a parent's index is
 * lower than its children's. The kinematics pass relies on that order twice: to find the parent's
 * transform already computed, and to consume a row's values joint by joint.
 */
#include "tests/tools/bvh_fk.h"

#include <cmath>
#include <sstream>

namespace BvhFk {
namespace {

Mat3 identity() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// Matrices act on column vectors: 90 degrees about Z takes (1, 0, 0) to (0, 1, 0). Any letter
// other than X or Y turns about Z.
Mat3 axisRotation(char axis, double degrees) {
  const double r = degrees * M_PI / 180.0, c = std::cos(r), s = std::sin(r);
  switch (axis) {
    case 'X': return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
    case 'Y': return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
    default: return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
  }
}

}  // namespace

// Appends to `file` without clearing it, so pass a fresh one; after a false return it keeps what
// was read so far.
bool parse(const std::string& text, File& file, std::string& error) {
  std::istringstream in(text);
  std::string word;
  std::vector<int> stack;  // open joints; -2 marks an End Site block
  if (!(in >> word) || word != "HIERARCHY") {
    error = "no HIERARCHY";
    return false;
  }
  while (in >> word && word != "MOTION") {
    if (word == "ROOT" || word == "JOINT") {
      Joint joint;
      in >> joint.name;
      for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (*it >= 0) {
          joint.parent = *it;
          break;
        }
      file.joints.push_back(joint);
      in >> word;  // {
      stack.push_back(static_cast<int>(file.joints.size()) - 1);
    } else if (word == "End") {
      in >> word >> word;  // Site {
      stack.push_back(-2);
    } else if (word == "OFFSET") {
      Vec3 v{};
      in >> v[0] >> v[1] >> v[2];
      if (stack.empty()) return error = "OFFSET outside a joint", false;
      if (stack.back() == -2) {
        // An End Site has no joint index, so its offset goes to the joint declared last.
        Joint& owner = file.joints.back();
        owner.hasEndSite = true;
        owner.endSite = v;
      } else {
        file.joints[static_cast<size_t>(stack.back())].offset = v;
      }
    } else if (word == "CHANNELS") {
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        in >> word;
        file.joints[static_cast<size_t>(stack.back())].channels.push_back(word);
      }
    } else if (word == "}") {
      if (stack.empty()) return error = "unbalanced }", false;
      stack.pop_back();
    } else {
      error = "unexpected word " + word;
      return false;
    }
  }
  if (word != "MOTION" || !stack.empty()) return error = "hierarchy not closed", false;
  in >> word >> file.frames;  // Frames: N
  in >> word >> word >> file.frameTime;  // Frame Time: t
  size_t channels = 0;
  for (const Joint& j : file.joints) channels += j.channels.size();
  for (int f = 0; f < file.frames; ++f) {
    std::vector<double> values(channels);
    for (double& v : values)
      if (!(in >> v)) return error = "motion cut short at frame " + std::to_string(f), false;
    file.motion.push_back(values);
  }
  // Trailing whitespace passes; any further token is an error.
  if (in >> word) return error = "more motion than Frames says", false;
  return true;
}

Pose forwardKinematics(const File& file, int frame) {
  Pose pose;
  // A frame outside the motion throws std::out_of_range.
  const std::vector<double>& values = file.motion.at(static_cast<size_t>(frame));
  size_t next = 0;
  for (const Joint& joint : file.joints) {
    Vec3 translation = joint.offset;
    Mat3 local = identity();
    for (const std::string& channel : joint.channels) {
      const double v = values[next++];
      const char axis = channel[0];
      // Positions add to the offset. Rotations multiply on the right in channel order, so
      // Zrotation Xrotation Yrotation gives Z * X * Y.
      if (channel.find("position") != std::string::npos) translation[static_cast<size_t>(axis - 'X')] += v;
      else local = multiply(local, axisRotation(axis, v));
    }
    Vec3 position = translation;
    Mat3 rotation = local;
    if (joint.parent >= 0) {
      // The translation is in the parent's axes: with the parent at (0, 10, 0) turned 90 degrees
      // about Z, (5, 0, 0) lands at (0, 15, 0). These references must not outlive the push_backs
      // below, which may reallocate.
      const Mat3& pr = pose.rotation[static_cast<size_t>(joint.parent)];
      const Vec3& pp = pose.position[static_cast<size_t>(joint.parent)];
      for (int i = 0; i < 3; ++i)
        position[i] = pp[i] + pr[i][0] * translation[0] + pr[i][1] * translation[1] + pr[i][2] * translation[2];
      rotation = multiply(pr, local);
    }
    pose.position.push_back(position);
    pose.rotation.push_back(rotation);
  }
  return pose;
}

}  // namespace BvhFk

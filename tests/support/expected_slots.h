// Test support: what skelcastServer's three joint slots must hold after each
// frame of a simulated scene, computed from the simulated sensor's ground
// truth with the per-frame copy rules (first three users of OpenNI's list;
// untracked users read as zeros; slots beyond the user count keep their values;
// a frame without users changes nothing).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scene.h"
#include "server/core/skeleton.h"

namespace TestSupport {

using Slots = Rigstream::UserSlots;

// Slots after frames 0..frames-1 of `config`'s scene; element f is the state
// after frame f.
std::vector<Slots> expectedSlots(const simsensor::WorldConfig& config, int64_t frames);

// Users listed by OpenNI at frame f (ids in list order, and whether tracked).
struct ListedUser {
  uint16_t id;
  bool tracked;
};

// An OpenNI configuration of the simulated sensor in lockstep pacing.
std::string lockstepConfig(const std::string& scene, bool needPose, int calibrationFailures = -1,
                           const std::string& extraProperties = "");

// The unit quaternion (w, x, y, z) of a rotation matrix (row by row), the
// textbook conversion the capture server must agree with.
std::array<float, 4> quaternionOf(const float matrix[9]);

}  // namespace TestSupport

/*
 * Computes what tests expect of the capture server and builds the sensor configuration they run it
 * with. The slot prediction replays a scene frame by frame through the simulated ground truth and
 * stores a copy of one running set of slots after each frame. The configuration text and the
 * quaternion conversion stand alone and share no state with it.
 */
#include "tests/support/expected_slots.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TestSupport {

std::vector<Slots> expectedSlots(const simsensor::WorldConfig& config, int64_t frames) {
  simsensor::WorldConfig truthConfig = config;
  truthConfig.render = false;
  simsensor::GroundTruth truth(truthConfig);
  std::vector<Slots> states;
  states.reserve(static_cast<size_t>(frames));
  // Lives outside the loop so that values carry over between frames. Slots go by list position,
  // not user id: when the first of two users leaves, the other's joints move to slot 0 and slot 1
  // keeps its old contents.
  Slots slots{};
  for (int64_t f = 0; f < frames; ++f) {
    const auto& users = truth.at(f).users();
    const int count = std::min<int>(static_cast<int>(users.size()), Rigstream::kUserSlots);
    for (int s = 0; s < count; ++s) {
      Rigstream::UserSkeleton& slot = slots[static_cast<size_t>(s)];
      for (int j = 0; j < Rigstream::kJointCount; ++j) {
        Rigstream::JointRecord& record = slot.joints[j];
        if (users[static_cast<size_t>(s)].tracked) {
          // Reads the reported joints rather than the scripted truth, so smoothing is part of the
          // expectation.
          const simsensor::Joint& joint = users[static_cast<size_t>(s)].reported[static_cast<size_t>(j)];
          std::memcpy(record.position, joint.position, sizeof record.position);
          std::memcpy(record.orientation, joint.orientation, sizeof record.orientation);
        } else {
          record = Rigstream::JointRecord{};
        }
      }
    }
    states.push_back(slots);
  }
  return states;
}

std::string lockstepConfig(const std::string& scene, bool needPose, int calibrationFailures,
                           const std::string& extraProperties) {
  std::string xml =
      "<OpenNI><Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>"
      "<ProductionNodes><Node type=\"Depth\" name=\"Depth1\"><Query><Vendor>Skelcast</Vendor></Query>"
      "<Configuration><MapOutputMode xRes=\"640\" yRes=\"480\" FPS=\"30\"/>"
      "<Property type=\"string\" name=\"Scene\" value=\"" + scene + "\"/>"
      "<Property type=\"string\" name=\"Pacing\" value=\"lockstep\"/>"
      "<Property type=\"string\" name=\"Noise\" value=\"none\"/>"
      "<Property type=\"int\" name=\"NeedPose\" value=\"" + std::string(needPose ? "1" : "0") + "\"/>";
  // A count of 0 is still written; only a negative one leaves the property out.
  if (calibrationFailures >= 0)
    xml += "<Property type=\"int\" name=\"CalibrationFailures\" value=\"" + std::to_string(calibrationFailures) + "\"/>";
  // Inserted as it stands inside the Configuration element, so it must be complete, well-formed
  // XML elements.
  xml += extraProperties;
  xml += "</Configuration></Node></ProductionNodes></OpenNI>\n";
  return xml;
}

std::array<float, 4> quaternionOf(const float m[9]) {
  auto r = [&](int row, int col) { return static_cast<double>(m[3 * row + col]); };
  double w, x, y, z;
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  if (trace > 0) {
    // Here s is four times w: the identity has trace 3, so s = 4 and w = 1.
    const double s = 2.0 * std::sqrt(trace + 1.0);
    w = 0.25 * s; x = (r(2, 1) - r(1, 2)) / s; y = (r(0, 2) - r(2, 0)) / s; z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) >= r(1, 1) && r(0, 0) >= r(2, 2)) {
    // Without a positive trace w may be near zero, so the largest diagonal element picks the
    // component to divide by. A half turn about x, diagonal (1, -1, -1), gives s = 4, x = 1 and w
    // = 0.
    const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
    w = (r(2, 1) - r(1, 2)) / s; x = 0.25 * s; y = (r(0, 1) + r(1, 0)) / s; z = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) >= r(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
    w = (r(0, 2) - r(2, 0)) / s; x = (r(0, 1) + r(1, 0)) / s; y = 0.25 * s; z = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
    w = (r(1, 0) - r(0, 1)) / s; x = (r(0, 2) + r(2, 0)) / s; y = (r(1, 2) + r(2, 1)) / s; z = 0.25 * s;
  }
  // Rescaling in double removes the small error of a matrix that is not exactly orthonormal.
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  if (length < 1e-8) return {1, 0, 0, 0};
  return {static_cast<float>(w / length), static_cast<float>(x / length), static_cast<float>(y / length),
          static_cast<float>(z / length)};
}

}  // namespace TestSupport

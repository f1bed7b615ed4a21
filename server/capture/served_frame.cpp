/*
 * Turns joint positions and rotation matrices into wire-form frames and numbers them, so a reader
 * can tell whether it already has the latest. The function that framesFromUsers returns reads the
 * users, runs encodeFrame when they changed and copies the frame out when its number differs from
 * the caller's.
 */
#include "server/capture/served_frame.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "server/capture/channel_table.h"

namespace Capture {

using Rigstream::kJointCount;
using Rigstream::kUserSlots;

Quaternion matrixToQuaternion(const float (&m)[9]) {
  auto r = [&](int row, int col) { return double(m[3 * row + col]); };
  double q[4];  // w, x, y, z
  const float trace = static_cast<float>(r(0, 0) + r(1, 1) + r(2, 2));
  if (trace > 0) {
    // A quarter turn about z has trace 1, so s is 1.414, t is 0.354 and the result is (0.707, 0,
    // 0, 0.707).
    const float s = static_cast<float>(std::sqrt(double(trace) + 1.0));
    const float t = static_cast<float>(0.5 / s);
    q[0] = s * 0.5;
    q[1] = (r(2, 1) - r(1, 2)) * t;
    q[2] = (r(0, 2) - r(2, 0)) * t;
    q[3] = (r(1, 0) - r(0, 1)) * t;
  } else {
    // Largest diagonal element first keeps s away from zero.
    int f = 0;
    if (r(1, 1) > r(0, 0)) f = 1;
    if (r(2, 2) > r(f, f)) f = 2;
    // g and h follow f in cyclic order (f = 1 gives 2 and 0); the sign of q[0] depends on it.
    const int g = (f + 1) % 3;
    const int h = (g + 1) % 3;
    double* v = q + 1;
    // An all-zero matrix also comes this way: s is 1 and the result is (0, 0.5, 0, 0).
    const float s = static_cast<float>(std::sqrt(r(f, f) - (r(h, h) + r(g, g)) + 1.0));
    const float t = static_cast<float>(0.5 / s);
    v[f] = s * 0.5;
    q[0] = (r(h, g) - r(g, h)) * t;
    v[g] = (r(g, f) + r(f, g)) * t;
    v[h] = (r(h, f) + r(f, h)) * t;
  }
  return {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
}

void encodeFrame(const Rigstream::UserSlots& users, ServedFrame& out) {
  for (int slot = 0; slot < kUserSlots; ++slot) {
    for (int joint = 0; joint < kJointCount; ++joint) {
      const Rigstream::JointRecord& record = users[static_cast<size_t>(slot)].joints[joint];
      ServedJoint& wire = out.joints[slot][joint];
      ChannelTable::encodeValues(3, record.position, wire.position);
      const Quaternion q = matrixToQuaternion(record.orientation);
      ChannelTable::encodeValues(4, q.data(), wire.orientation);
    }
  }
}

FrameSource framesFromUsers(UserSource readUsers) {
  struct Latest {
    Rigstream::UserSlots users{};
    ServedFrame frame;
  };
  // Shared, so copies of the returned function continue one frame count.
  auto latest = std::make_shared<Latest>();
  return [latest, readUsers = std::move(readUsers)](uint64_t known, ServedFrame& out) {
    Rigstream::UserSlots now{};
    if (readUsers) readUsers(now);
    // Number 0 forces the first conversion even when all users are zero, so frames count from 1
    // and a caller with known = 0 gets one. The comparison is bytewise: 0.0 turning into -0.0
    // counts as a change.
    if (latest->frame.number == 0 || std::memcmp(&now, &latest->users, sizeof now) != 0) {
      latest->users = now;
      encodeFrame(now, latest->frame);
      ++latest->frame.number;
    }
    if (latest->frame.number == known) return false;
    out = latest->frame;
    return true;
  };
}

}  // namespace Capture

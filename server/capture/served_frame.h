// The served joint values in wire form: one frame of the three user slots,
// converted once when the frame arrives. The publisher (the tracking step on
// the user-interface thread, through the manager) builds it; the request loop
// on the capture-server thread copies it into the channel table's data buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "server/capture/wire.h"
#include "server/core/skeleton.h"

namespace Capture {

using Quaternion = std::array<float, 4>;  // w, x, y, z

// OpenNI's row-major rotation matrix (element 3*row + col) to a quaternion,
// in double precision with the single-precision roundings of the original
// conversion. The result is not normalised (ChannelTable::encodeValues does that).
Quaternion matrixToQuaternion(const float (&matrix)[9]);

// One joint's channel values in wire form, exactly as they sit in the value
// slots of the data buffer: position X, Y, Z (millimetres) and the normalised
// orientation quaternion w, x, y, z, as big-endian floats.
struct ServedJoint {
  uint8_t position[3 * Wire::kWordSize];
  uint8_t orientation[4 * Wire::kWordSize];
};

// The served values of all three user slots of one frame.
struct ServedFrame {
  uint64_t number = 0;  // counts the publisher's frames; tells a new frame from the last one
  ServedJoint joints[Rigstream::kUserSlots][Rigstream::kJointCount];  // [slot][joint id - 1]
};

// Converts every joint of `users` into `out` (positions as they are,
// orientations through matrixToQuaternion, normalised). Leaves out.number.
// About 2 microseconds for the 72 joints; any thread.
void encodeFrame(const Rigstream::UserSlots& users, ServedFrame& out);

// Hands the server the latest frame: when its number differs from `known`,
// copies the whole frame into `out` (never a mix of two frames) and returns
// true; otherwise returns false and leaves `out` alone. No allocation.
using FrameSource = std::function<bool(uint64_t known, ServedFrame& out)>;

// A frame source over a plain joint reader, for tests and tools: each call
// reads the users, and a change gives a new frame, converted in that call.
using UserSource = std::function<void(Rigstream::UserSlots&)>;
FrameSource framesFromUsers(UserSource readUsers);

}  // namespace Capture

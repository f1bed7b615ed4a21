// The per-frame tracking step: one OpenNI frame in, the joints of the first
// three users out into the manager's slots. UI thread only.
#include <algorithm>
#include <cstring>

#include "server/core/manager.h"

namespace Rigstream {
namespace {
constexpr XnUInt16 kMaxUsersListed = 10;  // users asked from OpenNI per frame
}

void C_RigstreamManager::updateFrame() {
  if (!tracker.ready) return;  // keeps the UI responsive while OpenNI starts
  XnNodeHandle userNode = tracker.userGenerator.GetHandle();

  xnWaitAndUpdateAll(tracker.context);
  // Kept static: the frame is too big to want on the stack every turn, and
  // only this thread runs the step.
  static UserSlots frame{};
  SlotStatuses status{};
  if (xnGetNumberOfUsers(userNode) == 0) {
    if (frameListener) frameListener(frame, status);  // no one in any slot
    return;
  }

  XnUserID ids[kMaxUsersListed] = {};
  XnUInt16 listed = kMaxUsersListed;
  if (xnGetUsers(userNode, ids, &listed) != XN_STATUS_OK) listed = 0;
  int count = std::min<int>({xnGetNumberOfUsers(userNode), kUserSlots, listed});

  // Queried into a private frame first, so readers only ever see whole frames.
  for (int slot = 0; slot < count; ++slot) {
    status[slot].userId = ids[slot];
    status[slot].tracked = xnIsSkeletonTracking(userNode, ids[slot]) != FALSE;
    for (int joint = 1; joint <= kJointCount; ++joint) {
      // Cleared per query: a user that is not tracked yet reads as zeros
      // rather than another joint's leftovers.
      XnSkeletonJointTransformation transform{};
      xnGetSkeletonJoint(userNode, ids[slot], static_cast<XnSkeletonJoint>(joint), &transform);
      JointRecord& record = frame[slot].joints[joint - 1];
      record.position[0] = transform.position.position.X;
      record.position[1] = transform.position.position.Y;
      record.position[2] = transform.position.position.Z;
      std::memcpy(record.orientation, transform.orientation.orientation.elements, sizeof record.orientation);
    }
  }
  publishUsers(frame, count);
  if (frameListener) frameListener(frame, status);
}

}  // namespace Rigstream

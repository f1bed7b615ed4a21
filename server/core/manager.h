// C_RigstreamManager: the one process-wide object of skelcastServer, where the
// main, user-interface and capture-server threads meet. Fields are used
// directly; the joint slots and their wire form are the only data with a guard
// (usersLock).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/capture/served_frame.h"
#include "server/core/platform.h"
#include "server/core/settings.h"
#include "server/core/skeleton.h"
#include "server/tracking/tracker.h"

namespace Rigstream {

class C_RigstreamManager {
 public:
  // The single manager. The first call (main thread, before other threads
  // start) builds it; it is destroyed by normal exit processing.
  static C_RigstreamManager& instance();

  virtual ~C_RigstreamManager();  // writes the settings, then closes OpenNI
  C_RigstreamManager(const C_RigstreamManager&) = delete;
  C_RigstreamManager& operator=(const C_RigstreamManager&) = delete;

  // Main thread, once, before the other threads start. Removes leftovers of an
  // interrupted save; a file that cannot be used leaves the defaults and one
  // line on standard error.
  void readSettings();
  // Exit processing. A file that cannot be written is left as it was, and one
  // line on standard error names it and the reason.
  void writeSettings();

  // Per-frame tracking step (UI thread only): waits for OpenNI's next frame and
  // copies the joints of the first three users into `users`.
  void updateFrame();

  // Closes OpenNI and ends the process with status 0 (UI thread, close button).
  [[noreturn]] void shutdown();

  // A consistent copy of all slots / of one slot; any thread. No allocation.
  void copyUsers(UserSlots& out) const;
  void copyUser(int slot, UserSkeleton& out) const;
  // Replaces the slots 0..count-1 from `frame` under the lock and publishes
  // the slots' wire form for the capture server (UI thread).
  void publishUsers(const UserSlots& frame, int count);
  // The capture server's frame source (capture thread): copies the latest
  // wire form into `out` when its number differs from `known`. Checking costs
  // one atomic read; only a new frame takes the lock. No allocation.
  bool copyServedFrame(uint64_t known, Capture::ServedFrame& out) const;

  C_SkeletonTracker tracker;
  // Latest joints of the first three users. Written by the UI thread, read by
  // the capture thread and the view: hold usersLock (or use the copy helpers).
  UserSlots users{};
  ServerSettings settings;
  Platform::ThreadHandle guiThread;     // the main thread waits on it
  Platform::ThreadHandle serverThread;  // only kept
  // Written by the capture thread, read by the tracking view.
  std::atomic<bool> clientConnected{false};
  std::vector<std::string> jointNames;  // the 24 names in SkeletonJoint order; constant
  // Told of every sensor frame, after the slots are published: the frame's
  // slots and who each holds. Set by main before the UI thread starts; called
  // on the UI thread inside updateFrame, so it must not block.
  std::function<void(const UserSlots&, const SlotStatuses&)> frameListener;
  mutable std::mutex usersLock;

 private:
  C_RigstreamManager();

  // The wire form of `users`, converted once per published frame (written by
  // the UI thread under usersLock, read by the capture thread under it) and
  // its number, which the capture thread may read without the lock.
  Capture::ServedFrame served_;
  std::atomic<uint64_t> servedNumber_{0};
};

}  // namespace Rigstream

// OscSender: the live joints of the tracked users as OSC over UDP, for tools
// other than Maya. Built on the main thread from the OscTarget / OscRate
// settings; sendFrame is called for every sensor frame by the per-frame
// tracking step on the user-interface thread and never blocks it.
//
// Address space, one bundle per tracked slot and frame (slot n = 1..3):
//   /skelcast/user/<n>/<Joint>   fffffff: x, y, z (metres, OpenNI real-world
//                                axes), orientation quaternion w, x, y, z
//   /skelcast/user/<n>/tracked   i: 1 when the slot starts holding a tracked
//                                user (or another one), 0 when it stops
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/core/skeleton.h"

namespace Osc {

constexpr const char* kAddressPrefix = "/skelcast/user/";
constexpr float kMetresPerMillimetre = 0.001f;
// A datagram of this size holds one slot's bundle (about 1.1 kB) with room to
// spare, and stays below the usual 1500-byte Ethernet MTU.
constexpr size_t kMaxBundleSize = 1500;  // bytes
// Sensor frames arrive with some jitter; a frame this early still counts as
// due, so OscRate equal to the sensor's rate sends every frame.
constexpr double kMaxRateSlack = 0.010;  // seconds

// "host:port" or "[v6 address]:port" split at the last colon; false when
// either part is missing.
bool splitTarget(const std::string& target, std::string& host, std::string& port);

// One slot's bundle (the tracked message first when `trackedChange` is 0 or 1,
// joints only when `withJoints`) serialised by liblo into `out`. Returns its
// size in bytes, 0 when it does not fit or liblo failed.
size_t encodeSlotBundle(int slot, const Rigstream::UserSkeleton& user, bool withJoints, int trackedChange,
                        uint8_t* out, size_t capacity);

class OscSender {
 public:
  // Resolves `target` and opens a non-blocking UDP socket towards it (main
  // thread; name resolution may take a moment). `rateHz` <= 0 sends every
  // frame. On failure ok() is false and error() names the call and value.
  OscSender(const std::string& target, double rateHz, std::string programName);
  ~OscSender();
  OscSender(const OscSender&) = delete;
  OscSender& operator=(const OscSender&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // One sensor frame (UI thread): a bundle for each slot holding a tracked
  // user when the rate allows, and the tracked message of every slot whose
  // state changed, whatever the rate. `now` in seconds on a steady clock.
  // Send failures are counted; the first one is reported on standard error.
  void sendFrame(const Rigstream::UserSlots& users, const Rigstream::SlotStatuses& status, double now);

  uint64_t bundlesSent() const { return sent_; }
  uint64_t sendFailures() const { return failures_; }

 private:
  bool due(double now);
  void send(const uint8_t* data, size_t size);

  int fd_ = -1;
  std::string target_, programName_, error_;
  double interval_ = 0;    // seconds between bundles of one slot; 0 = every frame
  double nextDue_ = -1e300;  // seconds
  unsigned lastUser_[Rigstream::kUserSlots] = {};  // tracked user per slot as last announced; 0 = none
  bool warned_ = false;
  uint64_t sent_ = 0, failures_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace Osc

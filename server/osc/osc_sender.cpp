/*
 * Turns each sensor frame into at most one OSC bundle per user slot and sends it as a UDP
 * datagram. The constructor resolves the target and leaves a connected socket in fd_, or a reason
 * in error_. After that, sendFrame asks due once whether the rate allows joints, compares each
 * slot with lastUser_ to find changes, has encodeSlotBundle fill the shared buffer_, and passes
 * the bytes to send. The schedule, buffer and counters have no lock, so calls to sendFrame must
 * not overlap.
 */
#include "server/osc/osc_sender.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lo/lo.h>

#include "server/capture/capture_server.h"

namespace Osc {
namespace {

using Rigstream::kBodyJointCount;
using Rigstream::kBodyJoints;
using Rigstream::kUserSlots;

// Shorter quaternions cannot be normalised and go out as identity, exactly as
// the capture server's orientation channels treat them.
constexpr double kShortestQuaternion = 1e-8;

// The message addresses, built once: [slot][body joint], plus "tracked".
struct Addresses {
  std::string joint[kUserSlots][kBodyJointCount];
  std::string tracked[kUserSlots];
  // Slots count from 1 in the paths, and names are looked up by joint id minus one: slot 0, body
  // joint 5 is HandLf (id 9, name element 8), giving "/skelcast/user/1/HandLf".
  Addresses() {
    for (int s = 0; s < kUserSlots; ++s) {
      const std::string base = kAddressPrefix + std::to_string(s + 1) + "/";
      for (int j = 0; j < kBodyJointCount; ++j)
        joint[s][j] = base + Rigstream::kJointNames[static_cast<int>(kBodyJoints[j]) - 1];
      tracked[s] = base + "tracked";
    }
  }
};

const Addresses& addresses() {
  static const Addresses table;
  return table;
}

// Frees the bundle together with the messages added to it, so every early return in
// encodeSlotBundle releases what was built so far.
struct BundleDeleter {
  void operator()(lo_bundle b) const { lo_bundle_free_recursive(b); }
};
using Bundle = std::unique_ptr<std::remove_pointer_t<lo_bundle>, BundleDeleter>;

// Adds a message to the bundle, which owns it from then on.
bool addMessage(lo_bundle bundle, const std::string& path, lo_message message) {
  if (message == nullptr) return false;
  if (lo_bundle_add_message(bundle, path.c_str(), message) != 0) {
    // A refused message still belongs to this function, so it is freed here; callers never free
    // one after passing it in.
    lo_message_free(message);
    return false;
  }
  return true;
}

}  // namespace

bool splitTarget(const std::string& target, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:9000" gives host "::1" and port "9000" once the
  // brackets are stripped.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Catches "[]:9000", whose host is empty only after the brackets are gone.
  return !host.empty();
}

size_t encodeSlotBundle(int slot, const Rigstream::UserSkeleton& user, bool withJoints, int trackedChange,
                        uint8_t* out, size_t capacity) {
  if (slot < 0 || slot >= kUserSlots) return 0;
  const Addresses& paths = addresses();
  Bundle bundle(lo_bundle_new(LO_TT_IMMEDIATE));
  if (!bundle) return 0;
  if (trackedChange == 0 || trackedChange == 1) {
    lo_message message = lo_message_new();
    if (message) lo_message_add_int32(message, trackedChange);
    if (!addMessage(bundle.get(), paths.tracked[slot], message)) return 0;
  }
  if (withJoints) {
    for (int j = 0; j < kBodyJointCount; ++j) {
      const Rigstream::JointRecord& record = user.joints[static_cast<int>(kBodyJoints[j]) - 1];
      const Capture::Quaternion q = Capture::matrixToQuaternion(record.orientation);
      const double length = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
      lo_message message = lo_message_new();
      if (message == nullptr) return 0;
      for (int k = 0; k < 3; ++k) lo_message_add_float(message, record.position[k] * kMetresPerMillimetre);
      // Sent in the order w, x, y, z, divided by the length; a quaternion too short to divide by
      // becomes 1, 0, 0, 0.
      for (int k = 0; k < 4; ++k)
        lo_message_add_float(message, length < kShortestQuaternion ? (k == 0 ? 1.0f : 0.0f)
                                                                   : static_cast<float>(q[static_cast<size_t>(k)] / length));
      if (!addMessage(bundle.get(), paths.joint[slot][j], message)) return 0;
    }
  }
  const size_t size = lo_bundle_length(bundle.get());
  // Checked before serialising because lo_bundle_serialise is not told the capacity of the output
  // buffer.
  if (size == 0 || size > capacity) return 0;
  size_t written = size;
  if (lo_bundle_serialise(bundle.get(), out, &written) == nullptr) return 0;
  return written;
}

OscSender::OscSender(const std::string& target, double rateHz, std::string programName)
    : target_(target), programName_(std::move(programName)), buffer_(kMaxBundleSize) {
  // A rate that is zero, negative, infinite or not a number leaves interval_ at 0, which due
  // treats as every frame.
  if (rateHz > 0 && std::isfinite(rateHz)) interval_ = 1.0 / rateHz;
  std::string host, port;
  if (!splitTarget(target, host, port)) {
    error_ = "OscTarget \"" + target + "\": not host:port";
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error_ = "OscTarget \"" + target + "\": getaddrinfo: " + gai_strerror(rc);
    return;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::string lastError = "no address";
  // Keeps the first address that accepts a socket and a connect; if none does, the error names the
  // last failure.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // Connected, so the kernel reports an unreachable port on a later send.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // The text is taken before close, which may overwrite errno.
      lastError = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    fd_ = fd;
    return;
  }
  error_ = "OscTarget \"" + target + "\": " + lastError;
}

OscSender::~OscSender() {
  if (fd_ >= 0) ::close(fd_);
}

// At 30 Hz the interval is 33.3 ms and the slack 8.3 ms. With nextDue_ at 1.000 s, a frame at
// 0.995 s is due and moves nextDue_ to 1.033 s, counted from the schedule rather than the frame,
// so early frames do not raise the average rate.
bool OscSender::due(double now) {
  if (interval_ <= 0) return true;
  const double slack = std::min(interval_ / 4, kMaxRateSlack);
  if (now + slack < nextDue_) return false;
  // Keep the cadence; after a pause (or at the start) begin a new one.
  nextDue_ = now - nextDue_ > interval_ ? now + interval_ : nextDue_ + interval_;
  return true;
}

void OscSender::send(const uint8_t* data, size_t size) {
  // On a connected UDP socket an error can stem from an earlier datagram, such as a refused port.
  const ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(size)) {
    ++sent_;
    return;
  }
  ++failures_;
  if (!warned_) {
    warned_ = true;
    std::fprintf(stderr, "%s: OSC to %s: send: %s (further OSC send failures are not reported)\n",
                 programName_.c_str(), target_.c_str(), n < 0 ? std::strerror(errno) : "datagram cut short");
  }
}

void OscSender::sendFrame(const Rigstream::UserSlots& users, const Rigstream::SlotStatuses& status, double now) {
  if (fd_ < 0) return;
  // Asked once for all slots because due advances the schedule; asking per slot could hold back
  // the later ones.
  const bool frameDue = due(now);
  for (int s = 0; s < kUserSlots; ++s) {
    const Rigstream::SlotStatus& slot = status[static_cast<size_t>(s)];
    const unsigned user = slot.tracked ? slot.userId : 0;
    // -1 means no change, 1 a new user, 0 none any more. A slot going straight from user 3 to user
    // 5 gives 1, with no 0 in between.
    const int change = user == lastUser_[s] ? -1 : (user != 0 ? 1 : 0);
    lastUser_[s] = user;
    // A new user's first joints go out with the announcement even when the rate would hold them
    // back.
    const bool withJoints = user != 0 && (frameDue || change == 1);
    if (!withJoints && change < 0) continue;
    const size_t size = encodeSlotBundle(s, users[static_cast<size_t>(s)], withJoints, change, buffer_.data(), buffer_.size());
    if (size > 0) send(buffer_.data(), size);
  }
}

}  // namespace Osc

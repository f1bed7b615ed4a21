// The OSC sender in process, against a liblo receiver on loopback: what a
// bundle holds (addresses, type tags, metres, unit quaternions), which slots
// are sent at which rate, the tracked messages, and targets that cannot work.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "server/osc/osc_sender.h"

namespace {

using Rigstream::SlotStatuses;
using Rigstream::UserSlots;

struct Received {
  std::string path, types;
  std::vector<float> floats;
  int integer = 0;
};

// A liblo server on a free loopback port that keeps every message it gets.
class Receiver {
 public:
  Receiver() {
    server_ = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (server_) lo_server_add_method(server_, nullptr, nullptr, &Receiver::onMessage, this);
  }
  ~Receiver() {
    if (server_) lo_server_free(server_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(lo_server_get_port(server_)); }
  // Takes everything that has arrived, waiting up to `firstWait` ms for the
  // first datagram (loopback queues a datagram during the send call itself).
  std::vector<Received> drain(int firstWait = 2000) {
    std::vector<Received> out;
    int wait = firstWait;
    while (lo_server_recv_noblock(server_, wait) > 0) wait = 50;
    out.swap(messages_);
    return out;
  }

 private:
  static int onMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* self) {
    Received r;
    r.path = path;
    r.types = types;
    // liblo's arguments sit at 4-byte offsets in the message, but lo_arg
    // (a union with 8-byte members) asks for 8: copy rather than dereference.
    for (int i = 0; i < argc; ++i) {
      if (types[i] == 'f') {
        float f;
        std::memcpy(&f, argv[i], sizeof f);
        r.floats.push_back(f);
      }
      if (types[i] == 'i') std::memcpy(&r.integer, argv[i], sizeof r.integer);
    }
    static_cast<Receiver*>(self)->messages_.push_back(r);
    return 0;
  }
  lo_server server_ = nullptr;
  std::vector<Received> messages_;
};

// A user whose joint j stands at (j, 2j, 1000 + j) mm; every orientation is
// a rotation of 90 degrees about Z except the head's, which is all zeros (no data).
Rigstream::UserSkeleton makeUser(float offset) {
  Rigstream::UserSkeleton user{};
  for (int j = 0; j < Rigstream::kJointCount; ++j) {
    auto& joint = user.joints[j];
    joint.position[0] = offset + j;
    joint.position[1] = 2.0f * j;
    joint.position[2] = 1000.0f + j;
    const float rz[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    if (j != 0) std::memcpy(joint.orientation, rz, sizeof rz);
  }
  return user;
}

SlotStatuses trackedSlots(bool s1, bool s2, bool s3) {
  SlotStatuses status{};
  const bool tracked[3] = {s1, s2, s3};
  for (int s = 0; s < 3; ++s) status[static_cast<size_t>(s)] = {tracked[s] ? 10u + s : 0u, tracked[s]};
  return status;
}

TEST(OscSender, BundleHoldsEveryBodyJointInMetresWithUnitQuaternions) {
  Receiver receiver;
  Osc::OscSender sender(receiver.target(), 0, "test");
  ASSERT_TRUE(sender.ok()) << sender.error();
  UserSlots users{};
  users[1] = makeUser(500);
  sender.sendFrame(users, trackedSlots(false, true, false), 0.0);
  const auto messages = receiver.drain();
  ASSERT_EQ(messages.size(), 1u + Rigstream::kBodyJointCount);
  EXPECT_EQ(messages[0].path, "/skelcast/user/2/tracked");
  EXPECT_EQ(messages[0].types, "i");
  EXPECT_EQ(messages[0].integer, 1);
  for (int j = 0; j < Rigstream::kBodyJointCount; ++j) {
    const Received& m = messages[static_cast<size_t>(j) + 1];
    const int id = static_cast<int>(Rigstream::kBodyJoints[j]);
    EXPECT_EQ(m.path, std::string("/skelcast/user/2/") + Rigstream::kJointNames[id - 1]);
    ASSERT_EQ(m.types, "fffffff") << m.path;
    EXPECT_FLOAT_EQ(m.floats[0], (500.0f + (id - 1)) / 1000.0f) << m.path;
    EXPECT_FLOAT_EQ(m.floats[1], 2.0f * (id - 1) / 1000.0f) << m.path;
    EXPECT_FLOAT_EQ(m.floats[2], (1000.0f + (id - 1)) / 1000.0f) << m.path;
    // 90 degrees about Z; an all-zero matrix gives what the capture channel gives.
    const float expected[4] = {id == 1 ? 0.0f : 0.70710678f, id == 1 ? 1.0f : 0.0f, 0.0f, id == 1 ? 0.0f : 0.70710678f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(m.floats[3 + static_cast<size_t>(k)], expected[k], 1e-6) << m.path;
  }
  EXPECT_EQ(messages[1].path, "/skelcast/user/2/Head");
  EXPECT_EQ(messages.back().path, "/skelcast/user/2/FootRt");
}

TEST(OscSender, RateLimitsJointsButNeverDropsTrackedChanges) {
  Receiver receiver;
  Osc::OscSender sender(receiver.target(), 10, "test");  // 10 Hz from a 30 fps sensor
  ASSERT_TRUE(sender.ok()) << sender.error();
  UserSlots users{};
  users[0] = makeUser(0);
  users[2] = makeUser(100);
  // Frame by frame: slot 1 tracked throughout, slot 3 from frame 4 to 7.
  std::vector<std::string> seen;
  for (int frame = 0; frame < 12; ++frame) {
    const bool third = frame >= 4 && frame <= 7;
    sender.sendFrame(users, trackedSlots(true, false, third), frame / 30.0);
    for (const Received& m : receiver.drain(20))
      if (m.path.find("/Head") != std::string::npos || m.path.find("/tracked") != std::string::npos)
        seen.push_back(std::to_string(frame) + " " + m.path + (m.types == "i" ? " " + std::to_string(m.integer) : ""));
  }
  const std::vector<std::string> expected = {
      "0 /skelcast/user/1/tracked 1", "0 /skelcast/user/1/Head",
      "3 /skelcast/user/1/Head",
      "4 /skelcast/user/3/tracked 1", "4 /skelcast/user/3/Head",  // a new user is sent at once
      "6 /skelcast/user/1/Head",      "6 /skelcast/user/3/Head",
      "8 /skelcast/user/3/tracked 0",
      "9 /skelcast/user/1/Head",
  };
  EXPECT_EQ(seen, expected);
}

TEST(OscSender, AnotherUserInTheSlotIsAnnouncedAndUntrackedUsersAreNotSent) {
  Receiver receiver;
  Osc::OscSender sender(receiver.target(), 0, "test");
  UserSlots users{};
  users[0] = makeUser(0);
  SlotStatuses status{};
  status[0] = {7, false};  // detected, not tracked yet
  sender.sendFrame(users, status, 0.0);
  EXPECT_TRUE(receiver.drain(20).empty());
  status[0] = {7, true};
  sender.sendFrame(users, status, 0.1);
  status[0] = {8, true};  // the first user left; the next one moved up
  sender.sendFrame(users, status, 0.2);
  std::vector<std::string> tracked;
  for (const Received& m : receiver.drain())
    if (m.types == "i") tracked.push_back(m.path + " " + std::to_string(m.integer));
  EXPECT_EQ(tracked, (std::vector<std::string>{"/skelcast/user/1/tracked 1", "/skelcast/user/1/tracked 1"}));
}

TEST(OscSender, UnreachableTargetWarnsOnceAndNeverBlocks) {
  std::string target;
  {
    Receiver gone;  // a port that was free a moment ago
    target = gone.target();
  }
  Osc::OscSender sender(target, 0, "test");
  ASSERT_TRUE(sender.ok()) << sender.error();
  UserSlots users{};
  users[0] = makeUser(0);
  testing::internal::CaptureStderr();
  for (int frame = 0; frame < 50; ++frame) sender.sendFrame(users, trackedSlots(true, true, true), frame / 30.0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(sender.sendFailures(), 0u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("OSC to " + target + ": send: Connection refused"), std::string::npos) << err;
}

TEST(OscSender, TargetsThatCannotWorkSayWhy) {
  struct Case { const char* target; const char* error; } cases[] = {
      {"localhost", "not host:port"},
      {":9000", "not host:port"},
      {"localhost:", "not host:port"},
      {"no-such-host.invalid:9000", "getaddrinfo"},
      {"localhost:notaport", "getaddrinfo"},
  };
  for (const auto& c : cases) {
    Osc::OscSender sender(c.target, 30, "test");
    EXPECT_FALSE(sender.ok()) << c.target;
    EXPECT_NE(sender.error().find(c.target), std::string::npos) << sender.error();
    EXPECT_NE(sender.error().find(c.error), std::string::npos) << sender.error();
  }
  std::string host, port;
  ASSERT_TRUE(Osc::splitTarget("[::1]:9000", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "9000");
}

}  // namespace

// The joint slots under concurrent use: one writer publishing whole frames,
// readers copying them out (the plain slots and the capture server's wire
// form). Every copy must be one frame, never a mix; run under
// ThreadSanitizer it also proves the access is race-free.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/manager.h"

namespace {

using Rigstream::C_RigstreamManager;
using Rigstream::UserSlots;

void fillFrame(UserSlots& frame, float value) {
  for (auto& user : frame)
    for (auto& joint : user.joints) {
      for (float& p : joint.position) p = value;
      for (float& o : joint.orientation) o = value;
    }
}

bool isOneFrame(const Rigstream::UserSkeleton& user) {
  float first = user.joints[0].position[0];
  for (const auto& joint : user.joints) {
    for (float p : joint.position) if (p != first) return false;
    for (float o : joint.orientation) if (o != first) return false;
  }
  return true;
}

// Every position word of every slot is the same: one published frame.
bool isOneFrame(const Capture::ServedFrame& frame) {
  const uint8_t* first = frame.joints[0][0].position;
  for (const auto& slot : frame.joints)
    for (const auto& joint : slot)
      for (int word = 0; word < 3; ++word)
        if (std::memcmp(joint.position + 4 * word, first, 4) != 0) return false;
  return true;
}

TEST(UsersGuard, ReadersNeverSeeHalfAFrame) {
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::thread writer([&] {
    // Keeps writing until the readers have had plenty of chances to overlap
    // with it, however the threads happen to be scheduled.
    UserSlots frame{};
    for (int i = 1; i <= 20000 || (reads.load() < 2000 && i < 10000000); ++i) {
      fillFrame(frame, static_cast<float>(i));
      manager.publishUsers(frame, Rigstream::kUserSlots);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      UserSlots all{};
      Rigstream::UserSkeleton one{};
      Capture::ServedFrame served;
      uint64_t known = 0;
      while (!stop) {
        if (r == 0) {
          manager.copyUsers(all);
          for (const auto& user : all) if (!isOneFrame(user)) ++torn;
        } else if (r == 2) {
          if (manager.copyServedFrame(known, served)) {
            if (!isOneFrame(served) || served.number <= known) ++torn;
            known = served.number;
          }
        } else {
          manager.copyUser(1, one);
          if (!isOneFrame(one)) ++torn;
        }
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(UsersGuard, PublishLeavesSlotsBeyondTheCountAlone) {
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  UserSlots frame{};
  fillFrame(frame, 7.0f);
  manager.publishUsers(frame, 3);
  fillFrame(frame, 9.0f);
  manager.publishUsers(frame, 1);
  UserSlots now{};
  manager.copyUsers(now);
  EXPECT_EQ(now[0].joints[5].position[1], 9.0f);
  EXPECT_EQ(now[1].joints[5].position[1], 7.0f);
  EXPECT_EQ(now[2].joints[23].orientation[8], 7.0f);

  // The capture server's wire form follows the merged slots, once per publish.
  Capture::ServedFrame served;
  ASSERT_TRUE(manager.copyServedFrame(0, served));
  EXPECT_FALSE(manager.copyServedFrame(served.number, served));
  const uint8_t nine[4] = {0x41, 0x10, 0, 0}, seven[4] = {0x40, 0xE0, 0, 0};  // big-endian 9.0f, 7.0f
  EXPECT_EQ(std::memcmp(served.joints[0][5].position + 4, nine, 4), 0);
  EXPECT_EQ(std::memcmp(served.joints[1][5].position + 4, seven, 4), 0);
  const uint64_t before = served.number;
  manager.publishUsers(frame, 1);
  ASSERT_TRUE(manager.copyServedFrame(before, served));
  EXPECT_EQ(served.number, before + 1);
}

}  // namespace

// The joint slots under concurrent use: one writer publishing whole frames,
// readers copying them out. Every copy must be one frame, never a mix; run
// under ThreadSanitizer it also proves the access is race-free.
#include <atomic>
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
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      UserSlots all{};
      Rigstream::UserSkeleton one{};
      while (!stop) {
        if (r == 0) {
          manager.copyUsers(all);
          for (const auto& user : all) if (!isOneFrame(user)) ++torn;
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
}

}  // namespace

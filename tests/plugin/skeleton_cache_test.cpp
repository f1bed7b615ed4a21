// Host-free rules of the skelcastClient node: segment table, scale and offset,
// line darkening, the recording rule and the playback lookup, on a plain array
// whose element access is range-checked (an out-of-range read throws).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "skeleton_cache.h"

namespace {

using namespace skelcast::client;

struct Vec3d {
  double x = 0, y = 0, z = 0;
};

// The operations the rules use on the host's vector array, range-checked.
struct CheckedArray {
  std::vector<Vec3d> items;
  unsigned int length() const { return static_cast<unsigned int>(items.size()); }
  // Growing fills with zero vectors and shrinking drops the tail. Tests below need both: 45 zero
  // elements that differ from the recorded pose, and a third frame cut short by one element.
  void setLength(unsigned int n) { items.resize(n); }
  void append(const Vec3d& v) { items.push_back(v); }
  Vec3d& operator[](unsigned int i) { return items.at(i); }
  const Vec3d& operator[](unsigned int i) const { return items.at(i); }
};

// Positions and rotations differ by joint, so a mixed-up joint or a swapped position and rotation
// shows up. With seed 1, joint 2 gets position (3, -1, 4) and rotation (2.5, -1, 2). The seeds
// used here give halves and whole numbers, which float and double both hold exactly, so
// expectFrame can compare with EXPECT_EQ.
Pose poseWith(float seed) {
  Pose p;
  for (int j = 0; j < kJointCount; ++j) {
    p.positions[j] = Vec3f{seed + j, seed - j, seed * 2 + j};
    p.rotations[j] = Vec3f{seed / 2 + j, -seed, static_cast<float>(j)};
  }
  return p;
}

// Each joint takes two consecutive elements, position then rotation. In frame 1, joint 3 has its
// position at 30 + 6 = 36 and its rotation at 37.
void expectFrame(const CheckedArray& a, unsigned int frame, const Pose& p) {
  for (int j = 0; j < kJointCount; ++j) {
    const Vec3d& pos = a[frame * kFrameElements + 2 * j];
    const Vec3d& rot = a[frame * kFrameElements + 2 * j + 1];
    EXPECT_EQ(pos.x, p.positions[j].x) << "joint " << j;
    EXPECT_EQ(pos.y, p.positions[j].y) << "joint " << j;
    EXPECT_EQ(pos.z, p.positions[j].z) << "joint " << j;
    EXPECT_EQ(rot.x, p.rotations[j].x) << "joint " << j;
    EXPECT_EQ(rot.y, p.rotations[j].y) << "joint " << j;
    EXPECT_EQ(rot.z, p.rotations[j].z) << "joint " << j;
  }
}

TEST(SkeletonTables, SegmentsInDrawingOrder) {
  const std::vector<std::pair<ClientJoint, ClientJoint>> expected = {
      {Head, Neck},        {Neck, ShoulderLf},  {ShoulderLf, Torso}, {ShoulderLf, ElbowLf},
      {ElbowLf, HandLf},   {Neck, ShoulderRt},  {ShoulderRt, Torso}, {ShoulderRt, ElbowRt},
      {ElbowRt, HandRt},   {Torso, HipLf},      {HipLf, KneeLf},     {KneeLf, FootLf},
      {Torso, HipRt},      {HipRt, KneeRt},     {KneeRt, FootRt},    {HipLf, HipRt}};
  // Fatal on mismatch, because the loop indexes kSegments by the expected table's size.
  ASSERT_EQ(kSegments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kSegments[i].from, expected[i].first) << "segment " << i + 1;
    EXPECT_EQ(kSegments[i].to, expected[i].second) << "segment " << i + 1;
  }
  EXPECT_STREQ(kJointNames[Head], "Head");
  EXPECT_STREQ(kJointNames[FootRt], "FootRt");
  EXPECT_EQ(kFrameElements, 30u);
}

TEST(SkeletonTables, ScaleFactorAndDarkening) {
  EXPECT_EQ(scaleFactor(1.0f), 0.01f);
  EXPECT_EQ(scaleFactor(100.0f), 1.0f);
  EXPECT_EQ(scaleFactor(0.0f), 0.0f);
  EXPECT_EQ(darkerChannel(1.0f), 0.8f);
  // The subtraction runs in double on the widened 0.2f, and there is no clamp at zero: a black
  // channel comes out at about -0.2.
  EXPECT_EQ(darkerChannel(0.0f), static_cast<float>(0.0 - static_cast<double>(0.2f)));
  EXPECT_EQ(narrow(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow(-1e300), -std::numeric_limits<float>::infinity());
}

TEST(SkeletonTables, ScaleAndOffsetRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float s;
    Vec3f offset;
    Vec3f in, out;
  };
  // The last row fixes the order, scale first and then offset: z is 3 * 2 - 1 = 5, while
  // offsetting first would give (3 - 1) * 2 = 4.
  const Case cases[] = {
      {0.01f, {0, 0, 0}, {1000, 0, 0}, {10, 0, 0}},
      {1.0f, {0, 0, 0}, {1000, 0, 0}, {1000, 0, 0}},
      {1.0f, {1, 2, 3}, {1000, 0, 0}, {1001, 2, 3}},
      {2.0f, {0, 0, -1}, {1, 2, 3}, {2, 4, 5}},
  };
  for (const Case& c : cases) {
    Pose p;
    p.positions[Neck] = c.in;
    scaleAndOffset(p, c.s, c.offset);
    EXPECT_EQ(p.positions[Neck].x, c.out.x);
    EXPECT_EQ(p.positions[Neck].y, c.out.y);
    EXPECT_EQ(p.positions[Neck].z, c.out.z);
    EXPECT_EQ(p.positions[Head].x, c.offset.x);  // a zero input only moves by the offset
  }
  // NaN scale and NaN offset both count as "apply".
  Pose p;
  p.positions[Head] = Vec3f{1, 1, 1};
  scaleAndOffset(p, nan, Vec3f{});
  EXPECT_TRUE(std::isnan(p.positions[Head].x));
  Pose q;
  // The joints start at zero and the scale is 1, so the NaN can only come from the offset.
  scaleAndOffset(q, 1.0f, Vec3f{nan, 0, 0});
  EXPECT_TRUE(std::isnan(q.positions[Torso].x));
}

TEST(RecordPose, FirstFrameThenOnlyChangedPoses) {
  CheckedArray cache;
  const Pose a = poseWith(1), b = poseWith(2);

  RecordResult r = recordPose(cache, a);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.cachedFrames, 1u);
  ASSERT_EQ(cache.length(), 30u);
  expectFrame(cache, 0, a);

  r = recordPose(cache, a);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(cache.length(), 30u);

  Pose rotatedOnly = a;
  // One component of one rotation changes and every position stays equal, so a comparison of
  // positions alone would miss this frame.
  rotatedOnly.rotations[KneeRt].y += 0.5f;
  r = recordPose(cache, rotatedOnly);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.cachedFrames, 2u);

  r = recordPose(cache, b);
  EXPECT_EQ(r.cachedFrames, 3u);
  ASSERT_EQ(cache.length(), 90u);
  expectFrame(cache, 0, a);
  expectFrame(cache, 1, rotatedOnly);
  expectFrame(cache, 2, b);

  // Going back to an earlier pose is a change from the last one.
  EXPECT_TRUE(recordPose(cache, a).written);
}

// The pose is compared by value with its own stored copy, and NaN == NaN is false, so the second
// call appends again. A bytewise comparison would find the two equal and break this.
TEST(RecordPose, NanNeverEqualsSoItAlwaysAppends) {
  CheckedArray cache;
  Pose p = poseWith(3);
  p.positions[Head].x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(recordPose(cache, p).cachedFrames, 1u);
  EXPECT_EQ(recordPose(cache, p).cachedFrames, 2u);
}

TEST(RecordPose, ForeignLengthsStayInsideTheArray) {
  const Pose p = poseWith(4);
  // Fewer than 30 elements: start over with the pose as frame 0.
  for (unsigned int n : {1u, 17u, 29u}) {
    CheckedArray cache;
    cache.setLength(n);
    // A marker that no component of poseWith(4) equals, so expectFrame fails if the old element
    // survives the restart.
    cache[0] = Vec3d{99, 99, 99};
    const RecordResult r = recordPose(cache, p);
    EXPECT_TRUE(r.written) << n;
    EXPECT_EQ(r.cachedFrames, 1u) << n;
    ASSERT_EQ(cache.length(), 30u) << n;
    expectFrame(cache, 0, p);
  }
  // 45 elements: compared with elements 15..44, appended at 45.
  CheckedArray cache;
  cache.setLength(45);
  RecordResult r = recordPose(cache, p);
  EXPECT_EQ(r.cachedFrames, 2u);  // (45 + 30) / 30
  ASSERT_EQ(cache.length(), 75u);
  EXPECT_EQ(cache[45].x, p.positions[Head].x);
  // The last 30 elements are now 45..74, exactly the pose just written. Comparing from a multiple
  // of 30 instead, such as 30..59, would straddle old and new data and append a duplicate.
  EXPECT_FALSE(recordPose(cache, p).written);
}

TEST(LookupFrame, WholeFramesOnly) {
  CheckedArray cache;
  const Pose poses[3] = {poseWith(10), poseWith(20), poseWith(30)};
  for (const Pose& p : poses) recordPose(cache, p);

  struct Case {
    int inTime;
    int frame;  // -1: nothing found
  };
  // Negative times clamp to frame 0, while times past the end find nothing rather than holding the
  // last frame. The INT_MAX row guards the index arithmetic: multiplied by 30 in int, it would
  // overflow.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {-4, 0}, {INT_MAX, -1}, {INT_MIN, 0}};
  for (const Case& c : cases) {
    Pose out;
    const bool found = lookupFrame(cache, c.inTime, out);
    EXPECT_EQ(found, c.frame >= 0) << "inTime " << c.inTime;
    for (int j = 0; j < kJointCount; ++j) {
      // A failed lookup must leave the pose at its default zeros.
      const Vec3f want = c.frame >= 0 ? poses[c.frame].positions[j] : Vec3f{};
      EXPECT_EQ(out.positions[j].x, want.x) << "inTime " << c.inTime << " joint " << j;
      EXPECT_EQ(out.positions[j].z, want.z) << "inTime " << c.inTime << " joint " << j;
      EXPECT_EQ(out.rotations[j].x, 0.0f);  // rotations are not read back
    }
  }

  // A partial trailing frame (written from outside) is never read.
  cache.setLength(89);
  Pose out;
  EXPECT_TRUE(lookupFrame(cache, 1, out));
  // 89 elements hold 89 / 30 = 2 whole frames. Frame 2 would need elements 60..89, and the last is
  // gone.
  EXPECT_FALSE(lookupFrame(cache, 2, out));
  CheckedArray small;
  small.setLength(29);
  // Time 0 is no exception: without one whole frame, nothing is found, whether the array is short
  // or empty.
  EXPECT_FALSE(lookupFrame(small, 0, out));
  EXPECT_FALSE(lookupFrame(CheckedArray{}, 0, out));
}

}  // namespace

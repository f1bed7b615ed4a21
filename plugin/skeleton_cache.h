// Host-free core of the skelcastClient node: its 15 joints, the 16 segments the
// skeleton is drawn with, scaling and offset of the live pose, the CacheFrame
// layout of the recorded cache, the recording rule and the playback lookup.
// Called by ClientNode::draw (host thread) and by the unit tests; it uses no
// host API, so a cache is any array of 64-bit 3-vectors offering length(),
// setLength(), append({x, y, z}) and operator[] with x, y, z members (the
// host's MVectorArray).
#pragma once

#include <array>
#include <climits>
#include <cstdint>

namespace skelcast {
namespace client {

// The node's joints, in the order of every per-joint sequence: attribute
// reading, cache frame layout and drawing.
enum ClientJoint : int {
  Head, Neck, Torso,
  ShoulderLf, ElbowLf, HandLf,
  ShoulderRt, ElbowRt, HandRt,
  HipLf, KneeLf, FootLf,
  HipRt, KneeRt, FootRt,
};
constexpr int kJointCount = 15;
// Joint names as they appear in the input attributes ("in" + name + "T"/"R").
extern const char* const kJointNames[kJointCount];

// One CacheFrame: per joint its position (element 2j) and rotation (2j + 1).
constexpr unsigned int kFrameElements = 2 * kJointCount;

struct Segment {
  ClientJoint from;
  ClientJoint to;
};
constexpr int kSegmentCount = 16;
extern const std::array<Segment, kSegmentCount> kSegments;

struct Vec3f {
  float x = 0, y = 0, z = 0;
};

// One skeleton: positions in the node's units after scale and offset; rotations
// are the raw rotation inputs (only filled and recorded in record mode).
struct Pose {
  std::array<Vec3f, kJointCount> positions{};
  std::array<Vec3f, kJointCount> rotations{};
};

// Scale of the live pose: multiply x 0.01, taken in double and rounded to float,
// so the default multiply 1.0 maps the server's millimetres to 0.01 and 100 to 1.
float scaleFactor(float multiply);
// Multiplies every position by s unless s == 1 (NaN counts as different), then
// adds the offset unless it is (0, 0, 0) (a NaN component counts as non-zero).
void scaleAndOffset(Pose& pose, float s, const Vec3f& offset);
// A line colour channel: 0.2 darker than the point colour (below 0 is left to GL).
float darkerChannel(float channel);

// Narrowing of a cached 64-bit value for drawing: out-of-range values become
// infinities instead of undefined conversions (a cache may come from outside).
float narrow(double value);

struct RecordResult {
  bool written = false;           // the cache array was extended (write it back)
  unsigned int cachedFrames = 0;  // value for cachedFrames when written
};

// The recording rule. An array with fewer than one whole frame (0 to 29
// elements; 1 to 29 can only be written from outside) is started over: it
// becomes exactly this pose as frame 0. Otherwise the pose is compared exactly
// (each float widened to double, NaN never equal) with the last 30 elements, and
// appended at the end when any of its 90 components differs.
template <class VectorArray>
RecordResult recordPose(VectorArray& cache, const Pose& pose);

// The playback lookup: frame number inTime (negative plays frame 0); when all 30
// elements of that frame exist, the positions of pose are set from it and true
// is returned; otherwise pose is left as it is (the caller's zeros).
template <class VectorArray>
bool lookupFrame(const VectorArray& cache, int inTime, Pose& pose);

// ---- implementation of the templates ----

namespace detail {
template <class Vector>
bool sameAs(const Vector& cached, const Vec3f& v) {
  return cached.x == static_cast<double>(v.x) && cached.y == static_cast<double>(v.y) &&
         cached.z == static_cast<double>(v.z);
}
template <class Vector>
void store(Vector& cached, const Vec3f& v) {
  cached.x = v.x;
  cached.y = v.y;
  cached.z = v.z;
}
// Appended element by element, so the array grows by its own size increment
// rather than being reallocated to the exact new length at every frame.
template <class VectorArray>
void appendFrame(VectorArray& cache, const Pose& pose) {
  for (unsigned int j = 0; j < kJointCount; ++j) {
    const Vec3f& p = pose.positions[j];
    const Vec3f& r = pose.rotations[j];
    cache.append({static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)});
    cache.append({static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.z)});
  }
}
template <class VectorArray>
void writeFrame(VectorArray& cache, unsigned int base, const Pose& pose) {
  for (unsigned int j = 0; j < kJointCount; ++j) {
    store(cache[base + 2 * j], pose.positions[j]);
    store(cache[base + 2 * j + 1], pose.rotations[j]);
  }
}
}  // namespace detail

template <class VectorArray>
RecordResult recordPose(VectorArray& cache, const Pose& pose) {
  const unsigned int n = cache.length();
  if (n < kFrameElements) {
    cache.setLength(kFrameElements);
    detail::writeFrame(cache, 0, pose);
    return RecordResult{true, 1};
  }
  const unsigned int last = n - kFrameElements;
  bool same = true;
  for (unsigned int j = 0; j < kJointCount && same; ++j) {
    same = detail::sameAs(cache[last + 2 * j], pose.positions[j]) &&
           detail::sameAs(cache[last + 2 * j + 1], pose.rotations[j]);
  }
  // The host's array length is 32 bits; a full array takes no more frames.
  if (same || n > UINT_MAX - kFrameElements) return RecordResult{};
  detail::appendFrame(cache, pose);
  return RecordResult{true, (n + kFrameElements) / kFrameElements};
}

template <class VectorArray>
bool lookupFrame(const VectorArray& cache, int inTime, Pose& pose) {
  const std::uint64_t frame = inTime < 0 ? 0u : static_cast<std::uint64_t>(inTime);
  const std::uint64_t base = frame * kFrameElements;  // 64 bits: no overflow for any int frame
  if (base + kFrameElements > cache.length()) return false;
  for (unsigned int j = 0; j < kJointCount; ++j) {
    const auto& p = cache[static_cast<unsigned int>(base) + 2 * j];
    pose.positions[j] = Vec3f{narrow(p.x), narrow(p.y), narrow(p.z)};
  }
  return true;
}

}  // namespace client
}  // namespace skelcast

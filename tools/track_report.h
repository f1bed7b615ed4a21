// skelcastTrackReport's parts: a take (depth frames with ground truth, from a
// recorded dataset or rendered in-process), the users figures and the picture.
// The skeleton figures plug into the same frame loop (SkeletonFigures in
// track_report.cpp). Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "middleware/types.h"

namespace trackreport {

// A ground-truth person in one frame.
struct TruthPerson {
  int person = 0;                  // stable for the whole take, 1, 2, ...
  skeltrack::Vec3 joints[skeltrack::kJointCount];  // mm, real world; element j-1 = OpenNI joint j
};

// One frame of a take; pointers live until the next call to Take::next().
struct TakeFrame {
  skeltrack::DepthFrame depth;        // what the middleware sees
  const uint16_t* truthLabels = nullptr;  // ground-truth person per pixel, 0 = none
  std::vector<TruthPerson> truth;
};

class Take {
 public:
  virtual ~Take() = default;
  virtual bool next(TakeFrame* frame) = 0;  // false at the end of the take
  virtual std::string name() const = 0;
};

// An in-process rendering of a simulated scene (no recording needed).
std::unique_ptr<Take> openScene(const std::string& scene, int frames);
// A dataset directory written by skelcastSimRecord; frames = 0: all of it.
// Throws std::runtime_error when it cannot be read or this build has no dataset reader.
std::unique_ptr<Take> openDataset(const std::string& dir, int frames);

}  // namespace trackreport

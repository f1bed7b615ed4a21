// Datasets: a scene recorded by skelcastSimRecord with its ground truth.
// Owns the file layout (written by record.cpp, read here) and its reader for
// tests, benchmarks and report commands; the tracking middleware never links
// it. Readers are used from one thread at a time.
//
//   DIR/depth.oni       OpenNI recording of the depth node, as the camera sees it
//   DIR/joints.csv      frame,person,joint,x,y,z,r00..r22 (+ columns readers ignore)
//   DIR/labels.bin.gz   "SKLB", uint32 width, height, then per frame: uint32 frame id,
//                       width*height uint16 person numbers (little-endian; 0 = none)
//   DIR/info.txt        key=value: scene, frames, fps, width, height, mirrored, noise, seed
//   DIR/skelcastServer.xml  OpenNI configuration playing depth.oni in a loop
//
// Frame ids are the ones OpenNI's playback of depth.oni delivers (1, 2, ...);
// person numbers are the scene's, stable for the whole take (1, 2, ...);
// joints are OpenNI ids 1..24 with positions in real-world mm.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simsensor {
namespace dataset {

constexpr const char* kDepthFile = "depth.oni";
constexpr const char* kJointsFile = "joints.csv";
constexpr const char* kLabelsFile = "labels.bin.gz";
constexpr const char* kInfoFile = "info.txt";
constexpr const char* kServerConfigFile = "skelcastServer.xml";
constexpr const char* kLabelsMagic = "SKLB";
constexpr const char* kJointsHeader = "frame,person,joint,x,y,z,r00,r01,r02,r10,r11,r12,r20,r21,r22";
constexpr int kJoints = 24;  // OpenNI joint ids 1..24
// Label maps larger than this are refused before anything is allocated
// (a 640x480 sensor needs 307 200).
constexpr uint64_t kMaxLabelPixels = 4096ull * 4096ull;

struct Info {
  std::string scene;
  int frames = 0;       // frames recorded
  int fps = 0;          // frames per second
  int width = 0, height = 0;  // pixels
  bool mirrored = true;
  std::string noise;    // "kinect" or "none"
  uint64_t seed = 0;
};

struct JointTruth {
  float position[3];     // mm, real-world (the recording's Mirror setting applied)
  float orientation[9];  // row by row; columns = the joint's axes in real-world coordinates
};

struct PersonTruth {
  int person = 0;                          // 1, 2, ...
  std::array<bool, kJoints> present{};     // element j-1: joint id j has a row
  std::array<JointTruth, kJoints> joints{};
};

// One frame's people, in ascending person number.
using FrameTruth = std::vector<PersonTruth>;

// An OpenNI configuration that plays the recording `oniPath` in a loop (the
// depth node only: the user generator must come from a middleware that works
// on any depth node). XML special characters in the path are escaped.
std::string serverConfig(const std::string& oniPath);

// Reads info.txt and joints.csv at once (small), the label maps as a stream.
// Throws std::runtime_error naming the file, line and value on bad input.
class Dataset {
 public:
  static Dataset open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  const Info& info() const { return info_; }
  std::string depthPath() const { return dir_ + "/" + kDepthFile; }
  std::string labelsPath() const { return dir_ + "/" + kLabelsFile; }
  // The people of frame id `frame`; an empty list when nobody is present.
  const FrameTruth& truth(uint32_t frame) const;
  const std::map<uint32_t, FrameTruth>& allTruth() const { return truth_; }

 private:
  std::string dir_;
  Info info_;
  std::map<uint32_t, FrameTruth> truth_;
};

// Streams labels.bin.gz frame by frame.
class LabelReader {
 public:
  explicit LabelReader(const std::string& path);  // throws std::runtime_error
  ~LabelReader();
  LabelReader(const LabelReader&) = delete;
  LabelReader& operator=(const LabelReader&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // The next frame: false at the end; throws on a truncated frame.
  bool next(uint32_t* frameId, std::vector<uint16_t>* labels);

 private:
  struct File;
  std::unique_ptr<File> file_;
  std::string path_;
  int width_ = 0, height_ = 0;
};

// Writes labels.bin.gz (used by the recorder).
class LabelWriter {
 public:
  LabelWriter(const std::string& path, int width, int height);  // throws std::runtime_error
  ~LabelWriter();
  LabelWriter(const LabelWriter&) = delete;
  LabelWriter& operator=(const LabelWriter&) = delete;
  void write(uint32_t frameId, const uint16_t* labels);  // width*height person numbers
  void close();  // flushes; throws on a write error

 private:
  struct File;
  std::unique_ptr<File> file_;
  std::string path_;
  size_t pixels_ = 0;
  std::vector<unsigned char> buffer_;
};

}  // namespace dataset
}  // namespace simsensor

// Recorded takes: depth.oni played by OpenNI (exactly as a user's recording
// would be), the ground truth from the dataset's files.
#include <XnCppWrapper.h>

#include <stdexcept>

#include "dataset.h"
#include "track_report.h"

namespace trackreport {
namespace {

// Turns a failed OpenNI status into an exception, so setup and playback can run as straight-line
// code; the message is the given context plus OpenNI's own text for the status.
void check(XnStatus status, const std::string& what) {
  if (status != XN_STATUS_OK) throw std::runtime_error(what + ": " + xnGetStatusString(status));
}

class DatasetTake : public Take {
 public:
  DatasetTake(const std::string& dir, int frames)
      : data_(simsensor::dataset::Dataset::open(dir)), labels_(data_.labelsPath()), limit_(frames) {
    check(context_.Init(), "xnInit");
    check(context_.OpenFileRecording(data_.depthPath().c_str(), player_), "open recording " + data_.depthPath());
    // With repeat on, the player would start over at the end of the recording, and next() relies
    // on reaching an end of file to finish the take.
    check(player_.SetRepeat(FALSE), "xnSetPlayerRepeat");
    check(context_.FindExistingNode(XN_NODE_TYPE_DEPTH, depth_), "no depth node in " + data_.depthPath());
    XnMapOutputMode mode;
    check(depth_.GetMapOutputMode(mode), "xnGetMapOutputMode");
    XnFieldOfView fov;
    check(depth_.GetFieldOfView(fov), "xnGetDepthFieldOfView");
    camera_.width = int(mode.nXRes);
    camera_.height = int(mode.nYRes);
    camera_.fovH = fov.fHFOV;
    camera_.fovV = fov.fVFOV;
    // A node without the Mirror capability is unmirrored.
    camera_.mirrored = depth_.IsCapabilitySupported(XN_CAPABILITY_MIRROR) && depth_.GetMirrorCap().IsMirrored();
    // Depth and label maps are both indexed by pixel, so a different size would pair depth with
    // the wrong person.
    if (labels_.width() != camera_.width || labels_.height() != camera_.height)
      throw std::runtime_error("label maps of " + data_.labelsPath() + " do not match the depth node's size");
  }
  ~DatasetTake() override { context_.Release(); }

  bool next(TakeFrame* out) override {
    // A limit of 0 or less plays the whole recording.
    if (limit_ > 0 && delivered_ >= limit_) return false;
    if (player_.IsEOF()) return false;
    const XnStatus status = context_.WaitOneUpdateAll(depth_);
    if (status == XN_STATUS_EOF) return false;
    check(status, "xnWaitOneUpdateAll");
    const uint32_t id = depth_.GetFrameID();
    // An unchanged id means the update brought no new frame, which also ends the take.
    if (id == lastId_) return false;
    lastId_ = id;
    // The label stream holds one map per recorded frame, in order.
    uint32_t labelId = 0;
    // labelId restarts at 0, so each call reads at least one map. Maps of frames the player
    // skipped are read and dropped: going from frame 4 to 6 discards map 5 and keeps 6. If the
    // stream jumps to 7 instead, the loop stops there and the check below throws.
    while (labelId < id)
      if (!labels_.next(&labelId, &labelMap_))
        throw std::runtime_error(data_.labelsPath() + " ends before frame " + std::to_string(id));
    if (labelId != id) throw std::runtime_error(data_.labelsPath() + " has no frame " + std::to_string(id));
    // Points into OpenNI's own buffer, which the next update may overwrite.
    out->depth.depth = depth_.GetDepthMap();
    out->depth.camera = camera_;
    out->depth.frameId = id;
    out->depth.timestampUs = depth_.GetTimestamp();
    out->truthLabels = labelMap_.data();
    out->truth.clear();
    for (const simsensor::dataset::PersonTruth& p : data_.truth(id)) {
      TruthPerson t;
      t.person = p.person;
      for (int j = 0; j < skeltrack::kJointCount; ++j)
        t.joints[j] = {p.joints[j].position[0], p.joints[j].position[1], p.joints[j].position[2]};
      out->truth.push_back(t);
    }
    ++delivered_;
    return true;
  }
  std::string name() const override { return "dataset " + data_.dir() + " (scene " + data_.info().scene + ")"; }

 private:
  // Must stay declared before labels_, whose initializer asks it for the path.
  simsensor::dataset::Dataset data_;
  simsensor::dataset::LabelReader labels_;
  int limit_;
  int delivered_ = 0;
  xn::Context context_;
  xn::Player player_;
  xn::DepthGenerator depth_;
  skeltrack::Camera camera_;
  uint32_t lastId_ = 0;
  // Reused by each next(), so truthLabels from an earlier frame must not be kept.
  std::vector<uint16_t> labelMap_;
};

}  // namespace

std::unique_ptr<Take> openDataset(const std::string& dir, int frames) {
  return std::make_unique<DatasetTake>(dir, frames);
}

}  // namespace trackreport

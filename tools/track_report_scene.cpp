// In-process takes: the simulated world rendered frame by frame, its user ids
// as the ground-truth persons.
#include <stdexcept>

#include "simsensor/scene.h"
#include "track_report.h"

namespace trackreport {
namespace {

class SceneTake : public Take {
 public:
  SceneTake(const std::string& scene, int frames) : frames_(frames), truth_(config(scene), true), scene_(scene) {}

  bool next(TakeFrame* out) override {
    if (frame_ >= frames_) return false;
    const simsensor::World& w = truth_.at(frame_);
    out->depth.depth = w.depthMap();
    out->depth.camera.width = simsensor::kDepthWidth;
    out->depth.camera.height = simsensor::kDepthHeight;
    out->depth.camera.fovH = simsensor::kHorizontalFov;
    out->depth.camera.fovV = simsensor::kVerticalFov;
    // The world is built as OpenNI's default mirrored view shows it (a facing
    // person's left at negative X), and its ground truth with it.
    out->depth.camera.mirrored = true;
    out->depth.frameId = uint32_t(frame_ + 1);
    out->depth.timestampUs = uint64_t(frame_) * 1000000 / simsensor::kFramesPerSecond;
    out->truthLabels = w.labelMap();
    out->truth.clear();
    for (const simsensor::UserState& u : w.users()) {
      TruthPerson p;
      p.person = u.id;
      for (int j = 0; j < skeltrack::kJointCount; ++j)
        p.joints[j] = {u.truth[j].position[0], u.truth[j].position[1], u.truth[j].position[2]};
      out->truth.push_back(p);
    }
    ++frame_;
    return true;
  }
  std::string name() const override { return "scene " + scene_; }

 private:
  static simsensor::WorldConfig config(const std::string& scene) {
    if (!simsensor::isSceneName(scene)) throw std::invalid_argument("unknown scene: " + scene);
    simsensor::WorldConfig c;
    c.scene = scene;
    c.pacing = simsensor::Pacing::Lockstep;
    return c;
  }
  int frames_;
  int frame_ = 0;
  simsensor::GroundTruth truth_;
  std::string scene_;
};

}  // namespace

std::unique_ptr<Take> openScene(const std::string& scene, int frames) {
  return std::make_unique<SceneTake>(scene, frames);
}

}  // namespace trackreport

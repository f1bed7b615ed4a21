// The world's frame loop: who is present, the middleware's per-user state
// machine, smoothing, and the depth / label rendering of each frame.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "scene.h"
#include "render.h"
#include "script.h"

namespace simsensor {

struct World::Track {
  size_t person = 0;
  int64_t loop = 0;
  UserId id = 0;
  UserPhase phase = UserPhase::Detected;
  bool poseDetection = false;      // pose detection running (from the next frame on)
  bool poseReported = false;       // PoseDetected raised for the current hold of the pose
  bool calibrationRequested = false;
  int64_t calibrationStart = -1;   // frame of CalibrationStart, -1 when not calibrating
  int failuresLeft = 0;
  bool trackingRequested = false;
  bool smoothedValid = false;
  Skeleton smoothed{};
};

namespace {

// OpenNI's Mirror off: real-world X changes sign. Orientations follow as
// R' = M R M with M = diag(-1, 1, 1), so a T-pose stays the identity.
void mirrorX(Skeleton& s) {
  for (Joint& j : s) {
    j.position[0] = -j.position[0];
    float* r = j.orientation;  // row by row
    r[1] = -r[1], r[2] = -r[2], r[3] = -r[3], r[6] = -r[6];
  }
}

// The room as the sensor sees it: the scripts describe the default mirrored
// view, so with Mirror off the furniture changes sides (walls are symmetric).
void drawRoom(const Room& room, bool mirrored, std::vector<uint16_t>& out) {
  Room seen = room;
  if (!mirrored) {
    for (Box& b : seen.furniture) {
      const float x0 = b.min.x;
      b.min.x = -b.max.x;
      b.max.x = -x0;
    }
  }
  out.resize(size_t(kDepthWidth) * kDepthHeight);
  renderRoom(seen, out.data());
}

}  // namespace

World::World(const WorldConfig& config)
    : config_(config), camera_(CameraConfig{config.noise, config.seed, config.mirrored}) {
  SceneScript script = loadScene(config.scene);
  room_ = std::move(script.room);
  people_ = std::move(script.people);
  loopFrames_ = script.loopFrames;
  config_.smoothing = std::clamp(config_.smoothing, 0.0f, 1.0f);
  depth_.assign(size_t(kDepthWidth) * kDepthHeight, 0);
  labels_.assign(depth_.size(), 0);
  if (config_.render) {
    drawRoom(room_, config_.mirrored, background_);  // the room without people
    zbuffer_.resize(depth_.size());
  }
}

World::~World() = default;
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;

const UserState* World::findUser(UserId id) const {
  for (const auto& u : users_)
    if (u.id == id) return &u;
  return nullptr;
}

void World::advance() {
  ++frame_;
  events_.clear();
  const int64_t loop = loopFrames_ > 0 ? frame_ / loopFrames_ : 0;
  const int local = int(loopFrames_ > 0 ? frame_ % loopFrames_ : std::min<int64_t>(frame_, 1 << 30));
  auto present = [&](const Person& p) { return local >= p.enter && (p.exit < 0 || local < p.exit); };

  // Departures, then arrivals (in script order).
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (it->loop != loop || !present(people_[it->person])) {
      events_.push_back({Event::LostUser, it->id, false});
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
  for (size_t i = 0; i < people_.size(); ++i) {
    if (!present(people_[i])) continue;
    bool known = std::any_of(tracks_.begin(), tracks_.end(), [&](const Track& t) { return t.person == i; });
    if (known) continue;
    Track t;
    t.person = i;
    t.loop = loop;
    t.id = nextId_++;
    t.failuresLeft = config_.calibrationFailures >= 0 ? config_.calibrationFailures : people_[i].calibrationFailures;
    tracks_.push_back(t);
    events_.push_back({Event::NewUser, t.id, false});
  }

  users_.clear();
  for (Track& t : tracks_) {
    Gait gait;
    const Person& person = people_[t.person];
    const Pose pose = poseAt(person, local, &gait);
    UserState u;
    u.id = t.id;
    u.person = int(t.person) + 1;
    u.inPose = holdsPsi(pose);
    u.truth = skeletonOf(person.figure, pose, gait, room_.mount);
    const float* torso = u.truth[2].position;
    u.centerOfMass = {torso[0], torso[1], torso[2]};

    // Requests made while the previous frame was current take effect now.
    if (t.trackingRequested) {
      t.trackingRequested = false;
      t.phase = UserPhase::Tracked;
      t.smoothedValid = false;
    }
    if (t.calibrationStart >= 0 && frame_ - t.calibrationStart >= kCalibrationFrames) {
      const bool success = t.failuresLeft == 0;
      if (!success) --t.failuresLeft;
      t.calibrationStart = -1;
      t.phase = success ? UserPhase::Calibrated : UserPhase::Detected;
      events_.push_back({Event::CalibrationEnd, t.id, success});
    }
    if (t.calibrationRequested) {
      t.calibrationRequested = false;
      t.calibrationStart = frame_;
      t.phase = UserPhase::Calibrating;
      events_.push_back({Event::CalibrationStart, t.id, false});
    }
    if (t.poseDetection) {
      if (u.inPose && !t.poseReported) {
        t.poseReported = true;
        events_.push_back({Event::PoseDetected, t.id, false});
      } else if (!u.inPose && t.poseReported) {
        t.poseReported = false;
        events_.push_back({Event::OutOfPose, t.id, false});
      }
    }

    u.phase = t.phase;
    u.tracked = t.phase == UserPhase::Tracked;
    if (u.tracked) {
      const float s = config_.smoothing;
      if (!t.smoothedValid || s <= 0.0f) {
        t.smoothed = u.truth;
        t.smoothedValid = true;
      } else {
        for (int j = 0; j < kJointCount; ++j) {
          for (int k = 0; k < 3; ++k)
            t.smoothed[j].position[k] = s * t.smoothed[j].position[k] + (1 - s) * u.truth[j].position[k];
          std::copy(u.truth[j].orientation, u.truth[j].orientation + 9, t.smoothed[j].orientation);
        }
      }
      u.reported = t.smoothed;
    }
    // Scripts are written mirrored; smoothing runs there so a change of the
    // setting never blends across the flip.
    if (!config_.mirrored) {
      mirrorX(u.truth);
      mirrorX(u.reported);
      u.centerOfMass.x = -u.centerOfMass.x;
    }
    users_.push_back(u);
  }
  if (config_.render) render();
}

void World::render() {
  std::copy(background_.begin(), background_.end(), depth_.begin());
  std::fill(labels_.begin(), labels_.end(), 0);
  std::fill(zbuffer_.begin(), zbuffer_.end(), std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < users_.size(); ++i) {
    solids_.clear();
    bodySolids(people_[tracks_[i].person].figure, users_[i].truth, solids_);
    drawSolids(solids_, users_[i].id, background_.data(), zbuffer_.data(), depth_.data(), labels_.data());
  }
  camera_.apply(frame_, depth_.data(), labels_.data(), kDepthWidth, kDepthHeight);
}

namespace {
World::Track* find(std::vector<World::Track>& tracks, UserId id) {
  for (auto& t : tracks)
    if (t.id == id) return &t;
  return nullptr;
}
}  // namespace

bool World::startPoseDetection(UserId user, const std::string& pose) {
  Track* t = find(tracks_, user);
  if (!t || pose != kCalibrationPose) return false;
  t->poseDetection = true;
  t->poseReported = false;
  if (t->phase == UserPhase::Detected || t->phase == UserPhase::Calibrated) t->phase = UserPhase::WaitingForPose;
  return true;
}

bool World::stopPoseDetection(UserId user) {
  Track* t = find(tracks_, user);
  if (!t) return false;
  t->poseDetection = false;
  t->poseReported = false;
  if (t->phase == UserPhase::WaitingForPose) t->phase = UserPhase::Detected;
  return true;
}

bool World::requestCalibration(UserId user) {
  Track* t = find(tracks_, user);
  if (!t) return false;
  t->calibrationRequested = true;
  t->calibrationStart = -1;
  t->trackingRequested = false;
  t->phase = UserPhase::Calibrating;
  return true;
}

bool World::abortCalibration(UserId user) {
  Track* t = find(tracks_, user);
  if (!t || t->phase != UserPhase::Calibrating) return false;
  t->calibrationRequested = false;
  t->calibrationStart = -1;
  t->phase = UserPhase::Detected;
  return true;
}

bool World::startTracking(UserId user) {
  Track* t = find(tracks_, user);
  if (!t || (t->phase != UserPhase::Calibrated && t->phase != UserPhase::Tracked)) return false;
  if (t->phase == UserPhase::Calibrated) t->trackingRequested = true;
  return true;
}

bool World::stopTracking(UserId user) {
  Track* t = find(tracks_, user);
  if (!t) return false;
  t->trackingRequested = false;
  if (t->phase == UserPhase::Tracked) t->phase = UserPhase::Calibrated;
  return true;
}

void World::setSmoothing(float factor) { config_.smoothing = std::clamp(factor, 0.0f, 1.0f); }

void World::setMirrored(bool mirrored) {
  if (config_.render && mirrored != config_.mirrored) drawRoom(room_, mirrored, background_);
  config_.mirrored = mirrored;
  camera_.setMirrored(mirrored);
}

// ---- ground truth ------------------------------------------------------------

GroundTruth::GroundTruth(WorldConfig config, bool render) : world_((config.render = render, config)) {}

const World& GroundTruth::at(int64_t frame) {
  while (world_.frame() < frame) {
    world_.advance();
    const bool needPose = world_.config().needPose;
    // What skelcastServer's tracker does in its callbacks.
    const std::vector<Event> events = world_.events();
    for (const Event& e : events) {
      switch (e.kind) {
        case Event::NewUser:
          if (needPose) world_.startPoseDetection(e.user, kCalibrationPose);
          else world_.requestCalibration(e.user);
          break;
        case Event::PoseDetected:
          world_.stopPoseDetection(e.user);
          world_.requestCalibration(e.user);
          break;
        case Event::CalibrationEnd:
          if (e.success) world_.startTracking(e.user);
          else if (needPose) world_.startPoseDetection(e.user, kCalibrationPose);
          else world_.requestCalibration(e.user);
          break;
        default:
          break;
      }
    }
  }
  return world_;
}

}  // namespace simsensor

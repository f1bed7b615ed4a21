// The world's frame loop: who is present, the middleware's per-user state
// machine, smoothing, and the depth / label renderer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "scene.h"
#include "script.h"

namespace simsensor {

// Runs a scripted scene frame by frame and keeps the state of each user between frames. advance()
// matches the scripted people against tracks_, moves every track through pose detection,
// calibration and tracking, and rebuilds events_ and users_ before render() draws the bodies over
// the empty room. Requests such as requestCalibration() arrive between frames: they set flags and
// phases on a Track, and the next advance() acts on the flags and raises the events. GroundTruth
// closes the loop by answering each frame's events with such requests.
struct World::Track {
  size_t person = 0;
  // Pass of the looping scene in which the person arrived; advance() drops the track once the
  // current pass differs.
  int64_t loop = 0;
  UserId id = 0;
  UserPhase phase = UserPhase::Detected;
  bool poseDetection = false;      // pose detection running (from the next frame on)
  bool poseReported = false;       // PoseDetected raised for the current hold of the pose
  bool calibrationRequested = false;
  int64_t calibrationStart = -1;   // frame of CalibrationStart, -1 when not calibrating
  int failuresLeft = 0;
  bool trackingRequested = false;
  // While false, the next tracked frame copies the true pose instead of blending with an old one.
  bool smoothedValid = false;
  // Held in the scripts' mirrored coordinates, before any mirrorX().
  Skeleton smoothed{};
};

namespace {

// Ray directions of the depth pixels, from the inverse of worldToProjective:
// pixel (u, v) sees the points Z * (dx[u], dy[v], 1).
struct Rays {
  float dx[kDepthWidth];
  float dy[kDepthHeight];
  float coeffX, coeffY;
  Rays() {
    coeffX = float(kDepthWidth / (std::tan(kHorizontalFov / 2) * 2));
    coeffY = float(kDepthHeight / (std::tan(kVerticalFov / 2) * 2));
    for (int u = 0; u < kDepthWidth; ++u) dx[u] = (u - kDepthWidth / 2) / coeffX;
    // Rows count downwards while Y points up, hence the swapped subtraction; the row at
    // kDepthHeight / 2 looks straight ahead with dy = 0.
    for (int v = 0; v < kDepthHeight; ++v) dy[v] = (kDepthHeight / 2 - v) / coeffY;
  }
};
const Rays& rays() {
  static const Rays r;
  return r;
}

uint16_t toDepth(float zMm) {
  // Written as a negated test so that NaN also gives 0, the value for no reading.
  if (!(zMm > 0)) return 0;
  float rounded = std::round(zMm);
  // The range is tested before the cast, so infinity or a too large depth becomes 0 rather than
  // overflowing uint16_t.
  return rounded >= kMaxDepth ? 0 : uint16_t(rounded);
}

// Depth (Z, mm) at which the ray (dx, dy, 1) first meets the capsule a-b of
// radius r, or a negative value when it misses. Works on the normalised ray.
float capsuleDepth(float dx, float dy, const float* a, const float* b, float r) {
  const float inv = 1.0f / std::sqrt(dx * dx + dy * dy + 1.0f);
  const float rd[3] = {dx * inv, dy * inv, inv};
  const float ba[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float oa[3] = {-a[0], -a[1], -a[2]};  // ray origin is the sensor (0, 0, 0)
  auto dot = [](const float* p, const float* q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; };
  const float baba = dot(ba, ba), bard = dot(ba, rd), baoa = dot(ba, oa), rdoa = dot(rd, oa), oaoa = dot(oa, oa);
  float t = -1;
  if (baba > 1e-6f) {
    // Squared sine of the angle between ray and axis, scaled by baba; near 0 the ray runs along
    // the axis and the quadratic cannot be divided by it.
    const float qa = baba - bard * bard;
    const float qb = baba * rdoa - baoa * bard;
    const float qc = baba * oaoa - baoa * baoa - r * r * baba;
    const float h = qb * qb - qa * qc;
    // A ray that misses the endless cylinder misses the end caps too, as they have the same radius
    // and lie inside it.
    if (h < 0) return -1;
    if (qa > 1e-6f) {
      const float tc = (-qb - std::sqrt(h)) / qa;
      // Position along the axis scaled by baba: 0 at a, baba at b. For a = (0, -500, 2000), b =
      // (0, 500, 2000), r = 100 and the ray (0, 0, 1), tc is 1900 and y is 500000 of 1000000, so
      // the side is hit at Z = 1900.
      const float y = baoa + tc * bard;
      if (y > 0 && y < baba) return tc * rd[2];
    }
    // End caps: the sphere at whichever end the cylinder hit lies beyond.
    const float y = baoa + ((qa > 1e-6f) ? (-qb - std::sqrt(h)) / qa : 0) * bard;
    // For a ray along the axis y is just baoa, the sensor's own place on the axis, so the cap at a
    // is taken when the sensor lies before a.
    const float* c = (y <= 0) ? a : b;
    const float oc[3] = {-c[0], -c[1], -c[2]};
    const float sb = dot(rd, oc), sc = dot(oc, oc) - r * r, sh = sb * sb - sc;
    if (sh > 0) t = -sb - std::sqrt(sh);
  } else {
    // The ends coincide, so the capsule is a single sphere around a.
    const float sb = dot(rd, oa), sc = oaoa - r * r, sh = sb * sb - sc;
    if (sh > 0) t = -sb - std::sqrt(sh);
  }
  // t is a distance along the unit ray; multiplying by rd[2] turns it into Z.
  return t > 0 ? t * rd[2] : -1;
}

// OpenNI's Mirror off: real-world X changes sign. Orientations follow as
// R' = M R M with M = diag(-1, 1, 1), so a T-pose stays the identity.
void mirrorX(Skeleton& s) {
  for (Joint& j : s) {
    j.position[0] = -j.position[0];
    float* r = j.orientation;  // row by row
    // M R M negates exactly the entries with one index on the X axis, so a turn about Z or Y
    // reverses while a turn about X stays.
    r[1] = -r[1], r[2] = -r[2], r[3] = -r[3], r[6] = -r[6];
  }
}

}  // namespace

World::World(const WorldConfig& config)
    : config_(config), camera_(CameraConfig{config.noise, config.seed, config.mirrored}) {
  SceneScript script = loadScene(config.scene);
  people_ = std::move(script.people);
  loopFrames_ = script.loopFrames;
  // The factor is the weight of the old position: 0 follows the truth at once, 1 would hold the
  // first tracked position.
  config_.smoothing = std::clamp(config_.smoothing, 0.0f, 1.0f);
  depth_.assign(size_t(kDepthWidth) * kDepthHeight, 0);
  labels_.assign(depth_.size(), 0);
  if (config_.render) {
    // The empty room: the floor in front of the back wall.
    const Rays& r = rays();
    background_.resize(depth_.size());
    for (int v = 0; v < kDepthHeight; ++v) {
      // The ray reaches the floor height at Z = kFloorY / dy. Level and rising rays never do, so
      // infinity lets the wall win the minimum below.
      const float floorZ = r.dy[v] < 0 ? kFloorY / r.dy[v] : std::numeric_limits<float>::infinity();
      const uint16_t d = toDepth(std::min(floorZ, kBackWallZ));
      std::fill_n(background_.begin() + size_t(v) * kDepthWidth, kDepthWidth, d);
    }
    zbuffer_.resize(depth_.size());
  }
}

// Defaulted here and not in the class, because destroying or moving the vector of tracks needs the
// complete Track.
World::~World() = default;
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;

// Returns null for an unknown id. The pointer leads into users_, so it does not outlive the next
// advance().
const UserState* World::findUser(UserId id) const {
  for (const auto& u : users_)
    if (u.id == id) return &u;
  return nullptr;
}

void World::advance() {
  ++frame_;
  events_.clear();
  // With 300 loop frames, frame 650 is frame 50 of pass 2. Without a loop the pass stays 0 and the
  // frame is capped to fit an int.
  const int64_t loop = loopFrames_ > 0 ? frame_ / loopFrames_ : 0;
  const int local = int(loopFrames_ > 0 ? frame_ % loopFrames_ : std::min<int64_t>(frame_, 1 << 30));
  auto present = [&](const Person& p) { return local >= p.enter && (p.exit < 0 || local < p.exit); };

  // Departures, then arrivals (in script order).
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    // A new pass loses everybody, even people present on both sides of the seam; they come back
    // below in the same frame under new ids.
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
    // A configured count of 0 or more overrides the script for everyone; a negative one leaves
    // each person's own.
    t.failuresLeft = config_.calibrationFailures >= 0 ? config_.calibrationFailures : people_[i].calibrationFailures;
    tracks_.push_back(t);
    events_.push_back({Event::NewUser, t.id, false});
  }

  users_.clear();
  for (Track& t : tracks_) {
    float walked = 0;
    const Pose pose = poseAt(people_[t.person], local, &walked);
    UserState u;
    u.id = t.id;
    u.person = int(t.person) + 1;
    u.inPose = holdsPsi(pose);
    u.truth = skeletonOf(pose, walked);
    const float* torso = u.truth[2].position;
    u.centerOfMass = {torso[0], torso[1], torso[2]};

    // Requests made while the previous frame was current take effect now.
    if (t.trackingRequested) {
      // Handled before the calibration steps, so a user whose calibration ends in this frame can
      // be tracked in the next one at the earliest.
      t.trackingRequested = false;
      t.phase = UserPhase::Tracked;
      t.smoothedValid = false;
    }
    if (t.calibrationStart >= 0 && frame_ - t.calibrationStart >= kCalibrationFrames) {
      // Counts down to success: 2 gives two failed calibrations and then a good one, and later
      // ones succeed too.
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
      // Reports changes, not states: one PoseDetected per hold, and OutOfPose only after a
      // reported pose.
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
        // With s = 0.75, an old 100 and a true 200 give 125. Orientations are copied, since a
        // weighted mean of two rotation matrices is in general no rotation.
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
  // Comes after the loop because it draws from users_, with the flip already applied.
  if (config_.render) render();
}

void World::render() {
  std::copy(background_.begin(), background_.end(), depth_.begin());
  std::fill(labels_.begin(), labels_.end(), 0);
  // Keeps unrounded depths, so surfaces that round to the same millimetre are still ordered.
  std::fill(zbuffer_.begin(), zbuffer_.end(), std::numeric_limits<float>::infinity());
  const Rays& r = rays();
  for (const UserState& u : users_) {
    for (const Capsule& c : bodyCapsules()) {
      const float* a = u.truth[c.a].position;
      const float* b = u.truth[c.b].position;
      const float nearZ = std::min(a[2], b[2]) - c.radius;
      if (nearZ < 100.0f) continue;  // behind or touching the sensor: not visible
      // Screen bounding box of the capsule.
      const Point3 pa = worldToProjective({a[0], a[1], a[2]});
      const Point3 pb = worldToProjective({b[0], b[1], b[2]});
      // Pixel radius at the nearest possible depth plus a pixel of margin. The box may be too
      // large, as capsuleDepth() decides each pixel; with coeffX = 550, a 100 mm radius at 1100 mm
      // gives 51.
      const float rx = c.radius * r.coeffX / nearZ + 1, ry = c.radius * r.coeffY / nearZ + 1;
      const int u0 = std::max(0, int(std::floor(std::min(pa.x, pb.x) - rx)));
      const int u1 = std::min(kDepthWidth - 1, int(std::ceil(std::max(pa.x, pb.x) + rx)));
      const int v0 = std::max(0, int(std::floor(std::min(pa.y, pb.y) - ry)));
      const int v1 = std::min(kDepthHeight - 1, int(std::ceil(std::max(pa.y, pb.y) + ry)));
      for (int v = v0; v <= v1; ++v) {
        for (int x = u0; x <= u1; ++x) {
          const float z = capsuleDepth(r.dx[x], r.dy[v], a, b, c.radius);
          const size_t p = size_t(v) * kDepthWidth + x;
          if (z <= 0 || z >= zbuffer_[p]) continue;
          const uint16_t d = toDepth(z);
          if (d == 0 || d >= background_[p]) continue;  // hidden by the wall or the floor
          zbuffer_[p] = z;
          depth_[p] = d;
          labels_[p] = u.id;
        }
      }
    }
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
  // Forgetting the earlier report lets a pose that is already held raise PoseDetected on the next
  // frame.
  t->poseReported = false;
  // A calibrating or tracked user keeps its phase while detection runs alongside.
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
  // Drops a running calibration without a CalibrationEnd; the new one starts, with its event, on
  // the next frame, though the phase changes at once.
  t->calibrationStart = -1;
  t->trackingRequested = false;
  t->phase = UserPhase::Calibrating;
  return true;
}

bool World::abortCalibration(UserId user) {
  Track* t = find(tracks_, user);
  // Covers both a requested and a running calibration. No event is raised and the scripted
  // failures are not used up.
  if (!t || t->phase != UserPhase::Calibrating) return false;
  t->calibrationRequested = false;
  t->calibrationStart = -1;
  t->phase = UserPhase::Detected;
  return true;
}

bool World::startTracking(UserId user) {
  Track* t = find(tracks_, user);
  if (!t || (t->phase != UserPhase::Calibrated && t->phase != UserPhase::Tracked)) return false;
  // For a user already tracked there is nothing to do, and the smoothing carries on undisturbed.
  if (t->phase == UserPhase::Calibrated) t->trackingRequested = true;
  return true;
}

bool World::stopTracking(UserId user) {
  Track* t = find(tracks_, user);
  if (!t) return false;
  t->trackingRequested = false;
  // The calibration survives, so startTracking() can resume without a new one.
  if (t->phase == UserPhase::Tracked) t->phase = UserPhase::Calibrated;
  return true;
}

void World::setSmoothing(float factor) { config_.smoothing = std::clamp(factor, 0.0f, 1.0f); }

void World::setMirrored(bool mirrored) {
  config_.mirrored = mirrored;
  camera_.setMirrored(mirrored);
}

// ---- ground truth ------------------------------------------------------------

GroundTruth::GroundTruth(WorldConfig config, bool render) : world_((config.render = render, config)) {}

const World& GroundTruth::at(int64_t frame) {
  // Only steps forward: a frame at or before the current one returns the world as it stands. No
  // frame is skipped, since each one's events need their answers.
  while (world_.frame() < frame) {
    world_.advance();
    const bool needPose = world_.config().needPose;
    // What skelcastServer's tracker does in its callbacks.
    const std::vector<Event> events = world_.events();
    // Answers show on the next frame. Without needPose, a user new in frame 10 starts calibrating
    // in 11, ends in 11 + kCalibrationFrames and is tracked one frame later.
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
